#!/usr/bin/env bash
# Records the replies the docs' pictures are drawn from: a 5x5 uniformity run and a stability
# run of the real host (the i1Pro link name on its simulated instrument) with the real painter
# on a private Xvfb, xdotool acting as the operator. The simulated instrument reads the screen
# through the screen lab: for the uniformity run a panel that loses light towards its corners,
# for the stability run a cold panel warming up.
# Run by hand: bash scripts/record-display-runs.sh [BUILD_DIR]; then
# python3 scripts/draw-display-runs.py.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build}/bin
OUT=docs/examples
WORK=$(mktemp -d)
trap 'kill "${XVFB_PID:-0}" 2>/dev/null || true; rm -rf "$WORK"' EXIT

Xvfb :77 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
export DISPLAY=:77 HOME="$WORK" OV_SIMULATE=i1pro OV_SIM_SCENE="$WORK/scene.json"
sleep 1

# The simulated instrument measures the screen itself (the screen lab, docs/simulator.md): the
# scene only says how the panel misbehaves.
scene() {
  printf '{"display":{"source":"screen",%s}}\n' "$1" >"$WORK/scene.tmp"
  mv "$WORK/scene.tmp" "$WORK/scene.json"
}

uniformity_operator() {
  # The window opens after open, calibrate and patch_open; a click confirms each zone.
  xdotool search --sync --onlyvisible --name ov-patch-window >/dev/null
  sleep 3
  for zone in $(seq 0 24); do
    xdotool mousemove 960 540 click 1
    sleep 3
  done
}

run() {
  OV_TESSALINE_ORIGINS="chrome-extension://kbnmfeaoplhjigdkcmohbpafnoelgnhi/" \
    "$BIN/ov-host-client" --timeout 600 "$BIN/ov-i1pro-host" 2>>"${TMPDIR:-/tmp}/record-display-runs.log"
}

scene '"uniformity":0.3'
uniformity_operator &
OPERATOR=$!
printf '%s\n' '{"cmd":"open","id":1}' '{"cmd":"calibrate","type":"emission","id":2}' \
  '{"cmd":"patch_open","wait_s":0,"id":3}' \
  '{"cmd":"uniformity","grid":"5x5","levels":[1],"white_settle_ms":500,"wait_s":60,"id":4}' \
  '{"cmd":"patch_close","id":5}' | run | grep '"cmd":"uniformity"' >"$OUT/uniformity-5x5.json"
wait "$OPERATOR"

scene '"warmup":{"drop":0.05,"minutes":0.6,"on_minutes":0}'
printf '%s\n' '{"cmd":"open","id":1}' '{"cmd":"calibrate","type":"emission","id":2}' \
  '{"cmd":"patch_open","wait_s":0,"id":3}' \
  '{"cmd":"stability","minutes":2,"interval_s":5,"id":4}' \
  '{"cmd":"patch_close","id":5}' | run | grep '"cmd":"stability"' >"$OUT/stability-2min.json"
echo "recorded $OUT/uniformity-5x5.json and $OUT/stability-2min.json"
