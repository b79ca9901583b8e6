#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with ASan and UBSan, runs CTest, runs
# each fuzz target briefly (clang build in build-fuzz), then cross-builds the Windows program
# and runs its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/check-layers.sh
bash scripts/check-macos-painter.sh

BUILD=${OV_BUILD_DIR:-build}
JOBS=$(nproc)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOV_SANITIZE=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300

if [[ "${OV_SKIP_FUZZ:-0}" != 1 ]]; then
  bash scripts/fuzz.sh
fi

if [[ "${OV_SKIP_WINDOWS:-0}" != 1 ]]; then
  bash scripts/test-windows.sh
fi
