#!/usr/bin/env bash
# Records the replies the docs' pictures are drawn from: a 5x5 uniformity run and a stability
# run of the real host (the i1Pro link name on its simulated instrument) with the real painter
# on a private Xvfb, xdotool acting as the operator. The simulated display is made uneven, and
# to warm up, through its scene file: before confirming each zone the operator script writes
# that zone's white into the scene, and during the stability run it moves the white over time.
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

# scene LUMINANCE X Y: the display's white as the instrument sees it now.
scene() {
  printf '{"display":{"white_luminance":%s,"white_xy":[%s,%s],"black_luminance":0.12}}\n' \
    "$1" "$2" "$3" >"$WORK/scene.tmp"
  mv "$WORK/scene.tmp" "$WORK/scene.json"
}
scene 120 0.3127 0.3290

# The uneven display: dimmer and slightly warmer towards the corners, a brighter left edge.
zone_white() {
  python3 -c "
import math
r, c = divmod($1, 5)
fx, fy = (c + 0.5) / 5, (r + 0.5) / 5
d2 = (fx - 0.5) ** 2 + (fy - 0.5) ** 2
print(round(120 * (1 - 0.45 * d2 + 0.06 * (0.5 - fx)), 3), round(0.3127 + 0.006 * d2, 5), round(0.3290 + 0.003 * d2, 5))"
}

uniformity_operator() {
  # The window opens after open, calibrate and patch_open; the first zone follows.
  xdotool search --sync --onlyvisible --name ov-patch-window >/dev/null
  sleep 3
  for zone in $(seq 0 24); do
    scene $(zone_white "$zone")
    xdotool mousemove 960 540 click 1
    sleep 3
  done
  scene 120 0.3127 0.3290
}

stability_operator() {
  local start=$SECONDS
  while [ $((SECONDS - start)) -lt 130 ]; do
    local t=$((SECONDS - start))
    scene $(python3 -c "
import math
w = math.exp(-$t / 35)
print(round(120 * (1 - 0.04 * w), 3), round(0.3127 + 0.002 * w, 5), 0.3290)")
    sleep 1
  done
}

run() {
  OV_TESSALINE_ORIGINS="chrome-extension://kbnmfeaoplhjigdkcmohbpafnoelgnhi/" \
    "$BIN/ov-host-client" --timeout 600 "$BIN/ov-i1pro-host" 2>>"${TMPDIR:-/tmp}/record-display-runs.log"
}

uniformity_operator &
OPERATOR=$!
printf '%s\n' '{"cmd":"open","id":1}' '{"cmd":"calibrate","type":"emission","id":2}' \
  '{"cmd":"patch_open","wait_s":0,"id":3}' \
  '{"cmd":"uniformity","grid":"5x5","levels":[1],"white_settle_ms":500,"wait_s":60,"id":4}' \
  '{"cmd":"patch_close","id":5}' | run | grep '"cmd":"uniformity"' >"$OUT/uniformity-5x5.json"
wait "$OPERATOR"

stability_operator &
OPERATOR=$!
printf '%s\n' '{"cmd":"open","id":1}' '{"cmd":"calibrate","type":"emission","id":2}' \
  '{"cmd":"patch_open","wait_s":0,"id":3}' \
  '{"cmd":"stability","minutes":2,"interval_s":5,"id":4}' \
  '{"cmd":"patch_close","id":5}' | run | grep '"cmd":"stability"' >"$OUT/stability-2min.json"
wait "$OPERATOR"
echo "recorded $OUT/uniformity-5x5.json and $OUT/stability-2min.json"
