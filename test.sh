#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer build (Debug, ASan + UBSan)
# and runs every test; then the Windows build and its tests under wine;
# then builds the fuzz targets with clang and runs each briefly. Exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
jobs=$(nproc)

cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARDEEN_SANITIZE=ON -DVARDEEN_WEBVIEW=ON >/dev/null
cmake --build build/debug -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/debug --output-on-failure -j "$jobs" --timeout 900

# The Windows build (mingw-w64), its tests under wine compared with the
# build above, and its packages.
cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVARDEEN_LINUX_BUILD="$PWD/build/debug" >/dev/null
cmake --build build/win -j "$jobs"
ctest --test-dir build/win --output-on-failure --timeout 900

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDEEN_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
ctest --test-dir build/fuzz --output-on-failure -j "$jobs"
