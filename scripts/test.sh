#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with ASan and UBSan, runs CTest, runs the
# tests of SDK bindings with a thread of their own under ThreadSanitizer, runs each fuzz
# target briefly (clang build in build-fuzz), then cross-builds the Windows program
# and runs its tests under Wine. The end of the run prints each stage's time and lists every
# test that did not run (docs/development.md).
#
# Every build is a unity build with the third-party headers precompiled (cmake/build_speed.cmake).
# The ThreadSanitizer, fuzz and Windows builds run in the background at the lowest CPU
# priority while the ASan tests run (which leave a processor idle much of the time), and each
# of their tests starts when its build is done.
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

# Builds started in the background: NAME -> the file their status and time arrive in.
declare -A BG_STATUS=()
BG_PIDS=()

# background_builds NAME FUNCTION [NAME FUNCTION ...]: runs the functions one after another in
# the background at the lowest CPU priority, each one's output in $LOGS/bg-N.out; stops at the
# first that fails.
background_builds() {
  local -a functions=()
  while (($#)); do
    BG_STATUS[$1]="$LOGS/bg-${#functions[@]}.status"
    functions+=("$2")
    shift 2
  done
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    for i in "${!functions[@]}"; do
      start=$SECONDS
      status=0
      "${functions[$i]}" >"$LOGS/bg-$i.out" 2>&1 || status=$?
      echo "$status $((SECONDS - start))" >"$LOGS/bg-$i.status"
      ((status == 0)) || break
    done
  ) &
  BG_PIDS+=($!)
}

# await_build NAME: waits for a background build; adds its line (and the wait, if any) to the
# stages; fails with its output when it failed or when an earlier build of the chain did.
await_build() {
  local name=$1 file=${BG_STATUS[$1]}
  local out=${file%.status}.out waited=$SECONDS
  STAGE_NAME="waiting for: $name"
  STAGE_START=$SECONDS
  while [[ ! -s "$file" ]]; do
    if ! kill -0 "${BG_PIDS[@]}" 2>/dev/null && [[ ! -s "$file" ]]; then
      echo "$name did not run: an earlier build of the background chain failed" >&2
      STAGE_NAME=$name
      return 1
    fi
    sleep 1
  done
  local status elapsed
  read -r status elapsed <"$file"
  STAGE_NAME=""
  STAGES+=("$(printf '%-34s %5d s  (in the background)' "$name" "$elapsed")")
  if ((SECONDS - waited > 0)); then
    STAGES+=("$(printf '%-34s %5d s' "  then waiting for it" $((SECONDS - waited)))")
  fi
  if ((status != 0)); then
    tail -n 60 "$out"
    STAGE_NAME=$name
    STAGE_START=$SECONDS
    return "$status"
  fi
}

# kill_tree PID: stops a background build and everything it started.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do
    kill_tree "$child"
  done
  kill "$1" 2>/dev/null || true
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
  # The last line: the CTest cases of every run together (ASan, ThreadSanitizer, Wine). A test
  # that passed when run again under Wine counts once, as passed; a skipped one only as skipped.
  awk -v skipped="$(grep -c "(Skipped)" <<<"$skipped" || true)" '
    match($0, /tests passed, [0-9]+ tests? failed out of [0-9]+/) {
      n = split(substr($0, RSTART, RLENGTH), word, " ")
      failed_here = word[3]; ran = word[n] - failed_here
      if (FILENAME ~ /-rerun\.log$/) { passed += ran; failed -= ran } else { passed += ran; failed += failed_here }
    }
    END { printf "tests: %d passed, %d failed, %d skipped\n", passed - skipped, failed, skipped }
  ' /dev/null $(find "$LOGS" -name '*.log' | sort)
  local pid
  for pid in "${BG_PIDS[@]}"; do
    kill_tree "$pid"
  done
  rm -rf "$LOGS"
  exit "$status"
}
trap summary EXIT

stage "install packages" bash scripts/install-deps.sh
stage "format, layers, macOS painter" bash -c \
  'bash scripts/check-format.sh && bash scripts/check-layers.sh && bash scripts/check-macos-painter.sh'

# The sanitizer builds are clang's, whose sanitizers are the reference ones and which compiles
# this tree in half the time GCC takes (docs/development.md); GCC builds the Windows program and
# the demo. They keep line tables only (-g1): the sanitizers' reports still name file and line,
# and the compile takes a fifth less time than with full debug information.
BUILD=${OV_BUILD_DIR:-build}
FAST=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=ON
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOV_SANITIZE=ON "${FAST[@]}" >/dev/null
stage "ASan+UBSan build" cmake --build "$BUILD" -j "$JOBS"

# Hosts whose binding has a thread of its own (the MYIRO-1 SDK's events, the simulated Nix at
# the far end of its port, the eXact helper's reader, the SpectroDens close) run their unit
# tests again under ThreadSanitizer, in a build of their own that compiles only what those
# targets need.
TSAN_BUILD=${OV_TSAN_BUILD_DIR:-build-tsan}
tsan_build() {
  cmake --build "$TSAN_BUILD" -j "$JOBS" --target \
    myiro1_host_tests nix_host_tests exact1_host_tests spectrodens_host_tests
}
fuzz_build() { bash scripts/fuzz.sh --build-only; }
windows_build() { bash scripts/test-windows.sh --build-only; }
builds=()
if [[ "${OV_SKIP_TSAN:-0}" != 1 ]]; then
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOV_TSAN=ON -DOV_BUILD_TESTS=ON \
    "${FAST[@]}" >/dev/null
  builds+=("ThreadSanitizer build" tsan_build)
fi
[[ "${OV_SKIP_FUZZ:-0}" == 1 ]] || builds+=("fuzz build" fuzz_build)
[[ "${OV_SKIP_WINDOWS:-0}" == 1 ]] || builds+=("Windows build" windows_build)
((${#builds[@]} == 0)) || background_builds "${builds[@]}"

stage "ASan+UBSan tests" ctest_logged asan --test-dir "$BUILD" --output-on-failure -j "$JOBS" \
  --timeout 300

if [[ "${OV_SKIP_TSAN:-0}" != 1 ]]; then
  await_build "ThreadSanitizer build"
  stage "ThreadSanitizer tests" ctest_logged tsan --test-dir "$TSAN_BUILD" \
    -L '^(myiro1_tsan|nix|exact1|spectrodens)$' --output-on-failure --timeout 300
fi

if [[ "${OV_SKIP_FUZZ:-0}" != 1 ]]; then
  await_build "fuzz build"
  stage "fuzz runs" bash scripts/fuzz.sh --no-build
fi

if [[ "${OV_SKIP_WINDOWS:-0}" != 1 ]]; then
  export OV_CTEST_LOG_DIR=$LOGS
  await_build "Windows build"
  stage "Windows tests under Wine" bash scripts/test-windows.sh --no-build
fi
