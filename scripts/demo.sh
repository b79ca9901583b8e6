#!/usr/bin/env bash
# Builds the host and shows a short session with the i1Pro host through ov-host-client, then a
# patch run on a private Xvfb that the simulated i1Pro measures through the screen lab.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --demo

BUILD=${OV_DEMO_BUILD_DIR:-build-demo}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV_BUILD_TESTS=OFF \
  -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ov-instrument-host ov-host-client \
  ov-patch-window >/dev/null

BIN="$BUILD/bin"
ORIGIN="chrome-extension://kbnmfeaoplhjigdkcmohbpafnoelgnhi/"

# session HOST LINE...: sends each JSON line to HOST and prints requests and replies.
session() {
  local host=$1
  shift
  echo "== $host"
  printf '%s\n' "$@" | sed 's/^/>> /'
  printf '%s\n' "$@" |
    OV_TESSALINE_ORIGINS="$ORIGIN" "$BIN/ov-host-client" --origin "$ORIGIN" "$BIN/$host" 2>/dev/null |
    sed 's/^/<< /'
  echo
}

session ov-i1pro-host \
  '{"cmd":"ping","id":1}' \
  '{"cmd":"hello","id":2}'

# The i1Pro host on its simulated instrument (docs/simulator.md), through the real framing:
# the default world is a D65 display white near 120 cd/m2, a 3000 K room light at 500 lux
# and brightened office paper. OV_SIM_SCENE=docs/examples/scene.json would load a scene file.
I1PRO_SESSION=(
  '{"cmd":"hello","id":1}'
  '{"cmd":"open","id":2}'
  '{"cmd":"calibrate","type":"all","id":3}'
  '{"cmd":"measure","type":"emission","id":4}'
  '{"cmd":"measure","type":"ambient","id":5}'
  '{"cmd":"measure","type":"reflectance","id":6}'
)
echo "== ov-i1pro-host on the simulated i1Pro (OV_SIMULATE=i1pro)"
printf '%s\n' "${I1PRO_SESSION[@]}" | sed 's/^/>> /'
printf '%s\n' "${I1PRO_SESSION[@]}" |
  OV_SIMULATE=i1pro OV_TESSALINE_ORIGINS="$ORIGIN" \
    "$BIN/ov-host-client" --origin "$ORIGIN" "$BIN/ov-i1pro-host" 2>/dev/null |
  jq -r -f scripts/demo-readings.jq | sed 's/^/<< /'

# A patch run on the simulated i1Pro, unattended on a private Xvfb: the simulator's screen lab
# (docs/simulator.md) measures what the painter really shows. The operator's Space presses
# (confirming the cap for the in-window calibration, then the instrument's placement) come
# from xdotool; then a grey ramp and a few colours are painted and each is measured.
echo "== a patch run on a private Xvfb: the simulated i1Pro reads the screen"
RUN_DIR=$(mktemp -d)
XVFB_PID=
cleanup() {
  [[ -n "$XVFB_PID" ]] && kill "$XVFB_PID" 2>/dev/null
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT
Xvfb -displayfd 1 -noreset -nolisten tcp -screen 0 1920x1080x24 >"$RUN_DIR/display" 2>/dev/null &
XVFB_PID=$!
for _ in $(seq 100); do [[ -s "$RUN_DIR/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$RUN_DIR/display")"
xrandr --setmonitor DEMO 1920/508x1080/286+0+0 screen >/dev/null  # a 23" panel's millimetres
xrandr --output screen --gamma 1:1:1                               # an identity gamma ramp
echo '{"display": {"source": "screen"}}' >"$RUN_DIR/scene.json"

RUN=('{"cmd":"patch_open","wait_s":30,"id":"open"}')
for v in 0 0.05 0.1 0.15 0.2 0.3 0.4 0.5 0.6 0.7 0.85 1; do
  RUN+=("{\"cmd\":\"patch_show\",\"rgb\":[$v,$v,$v],\"settle_ms\":300,\"id\":\"show\"}"
    '{"cmd":"measure","type":"emission","id":"read"}')
done
for rgb in '1,0,0' '0,1,0' '0,0,1' '1,1,0'; do
  RUN+=("{\"cmd\":\"patch_show\",\"rgb\":[$rgb],\"settle_ms\":300,\"id\":\"show\"}"
    '{"cmd":"measure","type":"emission","id":"read"}')
done
RUN+=('{"cmd":"patch_close","id":"close"}')

# The operator: presses Space in the window until the run has begun.
(
  for _ in $(seq 120); do
    grep -q '"id":"open"' "$RUN_DIR/replies" 2>/dev/null && break
    xdotool key space 2>/dev/null || true
    sleep 0.5
  done
) &
OPERATOR_PID=$!
printf '%s\n' "${RUN[@]}" |
  HOME="$RUN_DIR" OV_SIMULATE=i1pro OV_SIM_SCENE="$RUN_DIR/scene.json" OV_TESSALINE_ORIGINS="$ORIGIN" \
    "$BIN/ov-host-client" --timeout 60 --origin "$ORIGIN" "$BIN/ov-i1pro-host" 2>/dev/null |
  tee "$RUN_DIR/replies" | jq -r -f scripts/demo-patches.jq | sed 's/^/<< /'
wait "$OPERATOR_PID"
