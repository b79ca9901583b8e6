#!/usr/bin/env bash
# Builds the host and shows a short session with the i1Pro host through ov-host-client.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --no-windows

BUILD=${OV_DEMO_BUILD_DIR:-build-demo}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ov-instrument-host ov-host-client >/dev/null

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
