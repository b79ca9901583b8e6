#!/usr/bin/env bash
# Runs a command on a private Xorg server with the dummy driver, then stops the server.
#
#   bash scripts/with-xorg-dummy.sh COMMAND [ARGS...]
#
# The server shows two monitors side by side:
#   DUMMY0  1280x1024 at (0, 0), primary, with an EDID: manufacturer OVT, product code
#           0x1234, name "OV DUMMY 2", serial "OVX0001", made in 2026, preferred timing
#           1024x768 (so its 1280x1024 mode is resampled)
#   DUMMY1  1024x768 at (1280, 0), no EDID
# Wine 8 fakes one GPU (the dummy driver offers no RandR providers) and shows each connected
# output as an adapter with one monitor: \\.\DISPLAY1 is DUMMY0, \\.\DISPLAY2 is DUMMY1.
# The command runs with DISPLAY set to the server; its exit status is the script's.
set -euo pipefail

dir=$(mktemp -d)
xorg_pid=""
cleanup() {
  if [[ -n "$xorg_pid" ]]; then
    kill "$xorg_pid" 2>/dev/null || true
    wait "$xorg_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/conf.d"
cat >"$dir/xorg.conf" <<'CONF'
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 2160
  EndSubSection
EndSection
CONF

# -noreset: on a server reset the outputs' modes and properties would vanish.
Xorg -noreset -nolisten tcp -config "$dir/xorg.conf" -configdir "$dir/conf.d" \
  -logfile "$dir/xorg.log" -displayfd 3 3>"$dir/displayfd" >/dev/null 2>&1 &
xorg_pid=$!
for _ in $(seq 100); do
  if grep -q . "$dir/displayfd" 2>/dev/null; then break; fi
  if ! kill -0 "$xorg_pid" 2>/dev/null; then
    echo "with-xorg-dummy: Xorg did not start" >&2
    tail -20 "$dir/xorg.log" >&2 || true
    exit 1
  fi
  sleep 0.2
done
DISPLAY=":$(head -1 "$dir/displayfd")"
export DISPLAY

xrandr --addmode DUMMY1 1024x768
xrandr --output DUMMY0 --mode 1280x1024 --pos 0x0 --primary \
  --output DUMMY1 --mode 1024x768 --pos 1280x0

# xrandr cannot write an 8-bit property: set DUMMY0's EDID through libXrandr.
python3 - <<'PY'
import ctypes

x11 = ctypes.CDLL("libX11.so.6")
xrandr = ctypes.CDLL("libXrandr.so.2")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]


class Resources(ctypes.Structure):
    _fields_ = [("timestamp", ctypes.c_ulong), ("config_timestamp", ctypes.c_ulong),
                ("ncrtc", ctypes.c_int), ("crtcs", ctypes.c_void_p),
                ("noutput", ctypes.c_int), ("outputs", ctypes.POINTER(ctypes.c_ulong))]


class OutputInfo(ctypes.Structure):
    _fields_ = [("timestamp", ctypes.c_ulong), ("crtc", ctypes.c_ulong),
                ("name", ctypes.c_char_p), ("name_len", ctypes.c_int)]


xrandr.XRRGetScreenResourcesCurrent.restype = ctypes.POINTER(Resources)
xrandr.XRRGetScreenResourcesCurrent.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xrandr.XRRGetOutputInfo.restype = ctypes.POINTER(OutputInfo)
xrandr.XRRGetOutputInfo.argtypes = [ctypes.c_void_p, ctypes.POINTER(Resources), ctypes.c_ulong]
xrandr.XRRChangeOutputProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
    ctypes.c_char_p, ctypes.c_int]


def edid():
    block = bytearray(128)
    block[0:8] = b"\x00\xff\xff\xff\xff\xff\xff\x00"
    vendor = (ord("O") - 64) << 10 | (ord("V") - 64) << 5 | (ord("T") - 64)
    block[8:10] = vendor.to_bytes(2, "big")
    block[10:12] = (0x1234).to_bytes(2, "little")
    block[16], block[17], block[18], block[19] = 1, 36, 1, 4
    timing = bytearray(18)
    timing[0:2] = (6500).to_bytes(2, "little")  # pixel clock, 10 kHz units
    timing[2], timing[4] = 1024 & 0xFF, (1024 >> 8) << 4
    timing[5], timing[7] = 768 & 0xFF, (768 >> 8) << 4
    block[54:72] = timing
    for offset, tag, text in ((72, 0xFC, b"OV DUMMY 2\n"), (90, 0xFF, b"OVX0001\n")):
        block[offset + 3] = tag
        block[offset + 5:offset + 18] = text.ljust(13, b" ")
    block[127] = (-sum(block[:127])) % 256
    return bytes(block)


display = x11.XOpenDisplay(None)
resources = xrandr.XRRGetScreenResourcesCurrent(display, x11.XDefaultRootWindow(display))
for i in range(resources.contents.noutput):
    output = resources.contents.outputs[i]
    if xrandr.XRRGetOutputInfo(display, resources, output).contents.name == b"DUMMY0":
        data = edid()
        xrandr.XRRChangeOutputProperty(display, output, x11.XInternAtom(display, b"EDID", 0),
                                       19, 8, 0, data, len(data))  # XA_INTEGER, replace
x11.XSync(display, 0)
PY

# The driver keeps reporting DUMMY1 as disconnected, which hides it from Wine, until the
# outputs are probed again.
xrandr --query >/dev/null

status=0
"$@" || status=$?
exit "$status"
