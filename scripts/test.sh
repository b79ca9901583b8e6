#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with ASan and UBSan, runs CTest, runs the
# tests of SDK bindings with a thread of their own under ThreadSanitizer, runs each fuzz
# target briefly (clang build in build-fuzz), then cross-builds the Windows program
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

# Hosts whose binding has a thread of its own (the MYIRO-1 SDK's events, the simulated Nix at
# the far end of its port, the eXact helper's reader, the SpectroDens close) run their unit
# tests again under ThreadSanitizer, in a build of their own that compiles only what those
# targets need.
if [[ "${OV_SKIP_TSAN:-0}" != 1 ]]; then
  TSAN_BUILD=${OV_TSAN_BUILD_DIR:-build-tsan}
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOV_TSAN=ON -DOV_BUILD_TESTS=ON \
    >/dev/null
  cmake --build "$TSAN_BUILD" -j "$JOBS" --target myiro1_host_tests nix_host_tests \
    exact1_host_tests spectrodens_host_tests
  ctest --test-dir "$TSAN_BUILD" -L '^(myiro1_tsan|nix|exact1|spectrodens)$' \
    --output-on-failure --timeout 300
fi

if [[ "${OV_SKIP_FUZZ:-0}" != 1 ]]; then
  bash scripts/fuzz.sh
fi

if [[ "${OV_SKIP_WINDOWS:-0}" != 1 ]]; then
  bash scripts/test-windows.sh
fi
