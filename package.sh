#!/usr/bin/env bash
# Installs what is missing, builds Vardeen (Release, with its desktop
# window) and makes the Debian packages build/release/vardeen_VERSION_ARCH.deb
# (the server) and vardeen-desktop_VERSION_ARCH.deb (its window). Install with
#   apt install ./build/release/vardeen_*.deb ./build/release/vardeen-desktop_*.deb
# or the first alone on a server without a desktop.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARDEEN_WEBVIEW=ON >/dev/null
cmake --build build/release --target package
ls build/release/vardeen_*.deb build/release/vardeen-desktop_*.deb
