#!/usr/bin/env bash
# Installs what is missing, builds Vardeen (Release) and starts the headless
# server on ./data. Extra arguments go to the server, e.g. ./run.sh --port 9000
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target vardeen vardeen-inspect
exec build/release/vardeen --data "$PWD/data" --no-gui "$@"
