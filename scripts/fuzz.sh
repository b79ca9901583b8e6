#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) and runs each one: first every input kept
# in tests/fuzz/regressions/<target>/ once, then fuzzing from the seeds in
# tests/fuzz/corpus/<target>/ for a bounded time. Inputs found by long runs stay in the build
# dir (<build>/fuzz/corpus-<target>); a crash leaves its input in <build>/fuzz/artifacts/.
#
#   scripts/fuzz.sh                 short run: OV_FUZZ_SECONDS (default 15) seconds per target,
#                                   as many targets at once as there are processors
#   scripts/fuzz.sh --build-only    only build the targets; --no-build: only run them
#   scripts/fuzz.sh --long [RUNS]   long run: RUNS executions per target (default 1000000),
#                                   the targets side by side, with a summary line per target
#                                   (see docs/fuzzing.md); OV_FUZZ_LONG_SECONDS caps each
#                                   target's time
#   OV_FUZZ_TARGETS="edid scene"    only these targets
#   OV_FUZZ_BUILD_DIR               the clang build dir (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

MODE=short
RUNS=1000000
BUILD_STEP=1
RUN_STEP=1
case "${1:-}" in
  --long)
    MODE=long
    RUNS=${2:-$RUNS}
    ;;
  --build-only) RUN_STEP=0 ;;
  --no-build) BUILD_STEP=0 ;;
esac
BUILD=${OV_FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${OV_FUZZ_SECONDS:-15}
read -r -a TARGETS <<<"${OV_FUZZ_TARGETS:-frames edid icc ioreg scene painter_lines usb_ioreg nix_sim_lines exact1_frames}"

# Optimised as fuzzing builds usually are (-O1 and line tables, assertions kept), and built as
# one unity build.
if ((BUILD_STEP)); then
  CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_C_FLAGS_FUZZ="-O1 -gline-tables-only" \
    -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" -DCMAKE_UNITY_BUILD=ON -DOV_FUZZ=ON \
    -DOV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target fuzzers
fi
((RUN_STEP)) || exit 0

OUT="$BUILD/fuzz"
mkdir -p "$OUT/artifacts"
# Leaks are reported at exit by the fuzzer itself; halt on the first UBSan report.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# The final figures of a run: executions, executions per second, coverage, time, memory.
summary() {
  local target=$1 log=$2 elapsed=$3
  local execs rate cov ft corp rss
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corp=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  printf '%-14s execs %-8s execs/s %-6s cov %-5s ft %-6s corpus %-5s rss %s MB  %ss\n' \
    "$target" "$execs" "$rate" "$cov" "$ft" "$corp" "$rss" "$elapsed"
}

# Runs one target: its kept regressions once, then fuzzing. Prints the summary line.
run_target() {
  local target=$1 fuzzer="$OUT/fuzz_$1" log="$OUT/$1-$MODE.log" start
  local extra=() limit=() regressions=(tests/fuzz/regressions/"$1"/*)
  [[ -f tests/fuzz/dict/$target.dict ]] && extra=(-dict="tests/fuzz/dict/$target.dict")
  # A served session reaches some 15,000 features per input; the entropic schedule's update
  # of their frequencies then costs a third of the time, so this target uses the plain one.
  [[ $target == frames ]] && extra+=(-entropic=0)
  if [[ -e "${regressions[0]}" ]]; then
    if ! "$fuzzer" -rss_limit_mb=4096 -timeout=30 "${regressions[@]}" \
      >"$OUT/$target-regressions.log" 2>&1; then
      echo "fuzz $target: a kept regression input fails again" >&2
      tail -40 "$OUT/$target-regressions.log" >&2
      return 1
    fi
  fi
  # A short run starts from the seeds alone, so that its time stays bounded; a long run goes
  # on from the corpus the earlier long runs grew.
  local corpus="$OUT/corpus-$target"
  if [[ $MODE == short ]]; then
    corpus="$OUT/corpus-$target-short"
    rm -rf "$corpus"
    limit=(-max_total_time="$SECONDS_EACH")
  else
    limit=(-runs="$RUNS")
    [[ -n "${OV_FUZZ_LONG_SECONDS:-}" ]] && limit+=(-max_total_time="$OV_FUZZ_LONG_SECONDS")
  fi
  mkdir -p "$corpus"
  start=$(date +%s)
  if ! "$fuzzer" "${limit[@]}" "${extra[@]}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$target-" \
    "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    echo "fuzz $target: found a fault; its input is in $OUT/artifacts/" >&2
    tail -60 "$log" >&2
    return 1
  fi
  summary "$target" "$log" $(($(date +%s) - start))
}

status=0
if [[ $MODE == short ]]; then
  # One target per processor at a time; each keeps its own time budget.
  running=()
  for target in "${TARGETS[@]}"; do
    if ((${#running[@]} >= $(nproc))); then
      wait "${running[0]}" || status=1
      running=("${running[@]:1}")
    fi
    run_target "$target" &
    running+=($!)
  done
  for pid in "${running[@]}"; do
    wait "$pid" || status=1
  done
else
  pids=()
  for target in "${TARGETS[@]}"; do
    run_target "$target" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done
fi
exit $status
