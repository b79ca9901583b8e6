#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the Windows cross build need.
# Safe to run again: it only calls apt-get when something is missing.
#   --demo         only what scripts/demo.sh needs: the compiler, the libraries the program is
#                  built with, and the X server and tools of its patch run
#   --no-windows   everything but the MinGW-w64 cross compiler, Wine and Xorg
set -euo pipefail

SET=all
case "${1:-}" in
  --demo) SET=demo ;;
  --no-windows) SET=no-windows ;;
esac

# What the program itself is built with, and the demo's patch run.
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libfmt-dev libspdlog-dev libssl-dev
  # X11 painter and RandR display inventory (headers; the libraries load at run time)
  libx11-dev libxrandr-dev libxext-dev libxfixes-dev libxft-dev
  # the compositor's outputs on a Wayland session (wayland-client-core.h; loaded at run time)
  libwayland-dev
  # D-Bus on Linux for the keep-awake and colord (headers only; the library loads at run time)
  libxss-dev libdbus-1-dev
  # the demo's patch run on a private X server, and its readings shown with jq
  xvfb x11-xserver-utils xdotool jq
)
if [[ $SET != demo ]]; then
  PACKAGES+=(
    clang-format libgtest-dev libgmock-dev googletest libbenchmark-dev
    # optimised builds link their start-up functions together (cmake/startup.order) and pack
    # their relocations (lld 15 or later)
    lld-16
    # fuzz targets: clang 14 and its libFuzzer runtime
    clang libclang-rt-14-dev
    # XTEST, the operator's keys in the painter and patch-run tests
    libxtst-dev
    # tests on a real X server
    x11-utils xauth python3 openbox
    # tests on Wayland compositors through Xwayland: weston headless, mutter headless, KWin
    # nested in Xvfb (kwin-wayland is large: it brings much of Plasma's libraries)
    weston mutter kwin-wayland xwayland x11-apps
    # a private session bus for the keep-awake and colord stand-ins
    dbus-daemon
    # Debian's own colour daemon, which the profile test runs as user colord on a system bus of
    # its own (polkitd is not needed: colord does not ask polkit about root's calls)
    colord
    # real ICC profiles made in the profile tests
    liblcms2-dev
    # the Debian package and its test (dpkg-shlibdeps; CPack finds the programs with file)
    dpkg-dev file
    # every message the program tests read from a host, checked against docs/protocol.schema.json
    python3-jsonschema
    # the browser test: Debian's Chromium, driven from Node (tests/browser)
    chromium
    # the compile-only check of the macOS painter against GNUstep's AppKit headers
    libgnustep-gui-dev
  )
fi
if [[ $SET == all ]]; then
  PACKAGES+=(
    # Windows cross build and its tests under Wine (Xorg's dummy driver for monitors and EDIDs)
    g++-mingw-w64-x86-64-posix wine64 wine
    xserver-xorg-core xserver-xorg-video-dummy
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node and npm (the browser test) only when the system has none (a newer Node from elsewhere is
# fine).
if [[ $SET != demo ]]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[[ $SET == demo ]] && exit 0

# The browser test's driver library, pinned by tests/browser/package-lock.json.
BROWSER_TEST="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [[ ! -d "$BROWSER_TEST/node_modules" || "$BROWSER_TEST/package-lock.json" -nt "$BROWSER_TEST/node_modules" ]]; then
  echo "npm ci in tests/browser" >&2
  (cd "$BROWSER_TEST" && npm ci --no-audit --no-fund --loglevel=error >/dev/null && touch node_modules)
fi
