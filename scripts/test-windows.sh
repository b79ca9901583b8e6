#!/usr/bin/env bash
# Cross-builds ov-instrument-host.exe and its tests with MinGW-w64 and runs them under Wine.
#
#   bash scripts/test-windows.sh                  build, then every Windows test under Wine
#   bash scripts/test-windows.sh --ctest ARGS...  only run CTest (ARGS as for ctest) in a Wine
#                                                 session of the existing build
#   bash scripts/test-windows.sh --build-only     only build; --no-build: only the tests
#
# Tests that need an X server carry a label from X_LABELS; the headless run leaves them out
# and each gets its own step below, where a wrapper script starts the X server, sets DISPLAY
# and runs its arguments (for example: run_label_under_x xorg bash scripts/with-xorg-dummy.sh).
# Environment: OV_WIN_BUILD_DIR (default build-windows), OV_WIN_TEST_TIMEOUT (seconds per
# test, default 60), OV_CTEST_LOG_DIR (a folder that keeps each CTest run's output).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${OV_WIN_BUILD_DIR:-build-windows}
TEST_TIMEOUT=${OV_WIN_TEST_TIMEOUT:-60}
# Labels of tests that need an X server; the headless run excludes them.
X_LABELS=(x11 xorg)

# Wine state lives in the build folder (never ~/.wine). winedbg is disabled: an unimplemented
# function would otherwise start the debugger and hang the run; the process exits with 1.
[[ "$BUILD" == /* ]] || BUILD="$PWD/$BUILD"
export WINEPREFIX="$BUILD/wineprefix"
export WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d;winedbg.exe=d"

build() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON >/dev/null
  cmake --build "$BUILD" -j "$(nproc)"
}

# Creates the prefix once, then starts a persistent wineserver (without it every process
# waits about 1.5 s for its pipes to close) and starts Wine's services outside CTest, whose
# output pipes they would otherwise inherit and hold open.
wine_start() {
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    timeout 180 wineboot -i >/dev/null 2>&1
    timeout 60 wineserver -w
  fi
  wineserver -p
  timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1
}

wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
}

# ctest_run LOG ARGS...: one CTest run of the build, its output kept in OV_CTEST_LOG_DIR/LOG.log
# when OV_CTEST_LOG_DIR is set (the runs again of failed tests go to a log of their own).
ctest_run() {
  local log=$1
  shift
  if [[ -n "${OV_CTEST_LOG_DIR:-}" ]]; then
    ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout "$TEST_TIMEOUT" "$@" 2>&1 |
      tee -a "$OV_CTEST_LOG_DIR/$log.log"
    return "${PIPESTATUS[0]}"
  fi
  ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout "$TEST_TIMEOUT" "$@"
}

# Runs CTest with ARGS in its own Wine session; the session ends even when a test fails.
# Wine itself now and then fails to start a program (the test then "fails" in a few
# hundredths of a second with no output at all), so the tests that failed run once more. One
# that passes then still counts, but it is named at the end of the run (in
# OV_CTEST_LOG_DIR/rerun.log), so that a test which fails now and then is seen, not hidden.
wine_ctest() {
  wine_start
  local status=0
  ctest_run windows "$@" || status=$?
  if ((status != 0)) && [[ -s "$BUILD/Testing/Temporary/LastTestsFailed.log" ]]; then
    local failed
    failed=$(cut -d: -f2- "$BUILD/Testing/Temporary/LastTestsFailed.log")
    echo "== running the failed tests once more under Wine"
    status=0
    ctest_run windows-rerun --rerun-failed "$@" || status=$?
    if ((status == 0)); then
      echo "== passed only when run again under Wine:"
      echo "$failed" | sed 's/^/\t/'
      [[ -z "${OV_CTEST_LOG_DIR:-}" ]] || echo "$failed" | sed 's/^/\t/' >>"$OV_CTEST_LOG_DIR/rerun.log"
    fi
  fi
  wine_stop
  return "$status"
}

# Runs the tests labelled LABEL under an X server: the rest of the arguments are the wrapper
# command that starts the server, sets DISPLAY and runs what follows it.
run_label_under_x() {
  local label=$1
  shift
  # One at a time: the tests share the server's keyboard focus and pointer.
  "$@" bash "$0" --ctest -L "^${label}\$" -j 1
}

if [[ "${1:-}" == --ctest ]]; then
  shift
  trap wine_stop EXIT
  wine_ctest "$@"
  exit
fi

[[ "${1:-}" != --no-build ]] && build
[[ "${1:-}" == --build-only ]] && exit 0
trap wine_stop EXIT
# Every step runs even when an earlier one failed; the script fails when any did.
failed=0
x_regex=$(IFS='|'; echo "^(${X_LABELS[*]})\$")
# Headless: everything that needs no X server. DISPLAY is dropped so that Wine never
# reaches for a display the test did not choose.
(unset DISPLAY; wine_ctest -LE "$x_regex") || failed=1

# --- Display inventory: the Windows enumeration on Xorg with the dummy driver (an EDID on
# the output, monitor geometry), label xorg.
run_label_under_x xorg bash scripts/with-xorg-dummy.sh || failed=1

# --- The installed program: cmake --install into a scratch prefix, then a ping through each
# link name (a hard link, or a copy) under Wine.
mapfile -t links < <(awk '!/^#/ && NF { print $1 }' src/hosts/hosts.table)
(unset DISPLAY; bash tests/packaging/installed_tree_test.sh wine "$BUILD" "${links[@]}") || failed=1

exit "$failed"
