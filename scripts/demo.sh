#!/usr/bin/env bash
# Builds the host and shows a short session with the i1Pro host through ov-host-client.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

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
