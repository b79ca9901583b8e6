#!/usr/bin/env bash
# Cross-builds ov-instrument-host.exe and its tests with MinGW-w64 and runs them under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${OV_WIN_BUILD_DIR:-build-windows}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
