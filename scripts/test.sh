#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with ASan and UBSan, runs CTest, runs the
# tests of SDK bindings with a thread of their own under ThreadSanitizer, runs each fuzz
# target briefly (clang build in build-fuzz), then cross-builds the Windows program
# and runs its tests under Wine. The end of the run prints each stage's time and lists every
# test that did not run (docs/development.md).
#
# Every build is a unity build with the third-party headers precompiled (cmake/build_speed.cmake).
# Environment: OV_BUILD_DIR, OV_TSAN_BUILD_DIR, OV_FUZZ_BUILD_DIR, OV_WIN_BUILD_DIR (build
# folders); OV_SKIP_TSAN=1, OV_SKIP_FUZZ=1, OV_SKIP_WINDOWS=1 (leave a stage out while working).
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=$(nproc)
LOGS=$(mktemp -d)
STAGES=()
STAGE_NAME=""
STAGE_START=0
RUN_START=$SECONDS

# stage NAME COMMAND...: runs COMMAND as one timed stage of the run.
stage() {
  STAGE_NAME=$1
  STAGE_START=$SECONDS
  shift
  "$@"
  STAGES+=("$(printf '%-34s %5d s' "$STAGE_NAME" $((SECONDS - STAGE_START)))")
  STAGE_NAME=""
}

# ctest_logged NAME ARGS...: CTest with ARGS, its output kept so that the summary can list
# the tests that did not run.
ctest_logged() {
  local name=$1
  shift
  ctest "$@" 2>&1 | tee "$LOGS/$name.log"
  return "${PIPESTATUS[0]}"
}

summary() {
  local status=$?
  echo
  echo "== stages"
  if ((${#STAGES[@]})); then
    printf '%s\n' "${STAGES[@]}"
  fi
  if [[ -n "$STAGE_NAME" ]]; then
    printf '%-34s %5d s  FAILED\n' "$STAGE_NAME" $((SECONDS - STAGE_START))
  fi
  printf '%-34s %5d s\n' "total" $((SECONDS - RUN_START))
  local skipped
  skipped=$(cat "$LOGS"/*.log 2>/dev/null | grep -E '^[[:space:]]*[0-9]+ - .*\((Skipped|Not Run|Disabled)\)' || true)
  if [[ -n "$skipped" ]]; then
    echo "== tests that did not run"
    echo "$skipped"
  fi
  if [[ -s "$LOGS/rerun.log" ]]; then
    echo "== tests that passed only when run again under Wine"
    cat "$LOGS/rerun.log"
  fi
  rm -rf "$LOGS"
  exit "$status"
}
trap summary EXIT

stage "install packages" bash scripts/install-deps.sh
stage "format, layers, macOS painter" bash -c \
  'bash scripts/check-format.sh && bash scripts/check-layers.sh && bash scripts/check-macos-painter.sh'

# The sanitizer builds keep line tables only (-g1): the sanitizers' reports still name file and
# line, and the compile takes a fifth less time than with full debug information.
BUILD=${OV_BUILD_DIR:-build}
FAST=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOV_SANITIZE=ON "${FAST[@]}" >/dev/null
stage "ASan+UBSan build" cmake --build "$BUILD" -j "$JOBS"
stage "ASan+UBSan tests" ctest_logged asan --test-dir "$BUILD" --output-on-failure -j "$JOBS" \
  --timeout 300

# Hosts whose binding has a thread of its own (the MYIRO-1 SDK's events, the simulated Nix at
# the far end of its port, the eXact helper's reader, the SpectroDens close) run their unit
# tests again under ThreadSanitizer, in a build of their own that compiles only what those
# targets need.
if [[ "${OV_SKIP_TSAN:-0}" != 1 ]]; then
  TSAN_BUILD=${OV_TSAN_BUILD_DIR:-build-tsan}
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOV_TSAN=ON -DOV_BUILD_TESTS=ON \
    "${FAST[@]}" >/dev/null
  stage "ThreadSanitizer build" cmake --build "$TSAN_BUILD" -j "$JOBS" --target \
    myiro1_host_tests nix_host_tests exact1_host_tests spectrodens_host_tests
  stage "ThreadSanitizer tests" ctest_logged tsan --test-dir "$TSAN_BUILD" \
    -L '^(myiro1_tsan|nix|exact1|spectrodens)$' --output-on-failure --timeout 300
fi

if [[ "${OV_SKIP_FUZZ:-0}" != 1 ]]; then
  stage "fuzz build" bash scripts/fuzz.sh --build-only
  stage "fuzz runs" bash scripts/fuzz.sh --no-build
fi

if [[ "${OV_SKIP_WINDOWS:-0}" != 1 ]]; then
  export OV_CTEST_LOG_DIR=$LOGS
  stage "Windows build" bash scripts/test-windows.sh --build-only
  stage "Windows tests under Wine" bash scripts/test-windows.sh --no-build
fi
