#!/usr/bin/env python3
"""The GDI painter (ov-instrument-host.exe --patch-window) under Wine on the two monitors of
scripts/with-xorg-dummy.sh: \\\\.\\DISPLAY1, 1280x1024 at (0, 0), primary; \\\\.\\DISPLAY2,
1024x768 at (1280, 0). Then a patch run of the i1Pro host on its simulated instrument, which
starts that painter itself.

Usage: windows_painter_xorg_test.py RELAY_EXE HOST_EXE [TEST...], with DISPLAY and the Wine
session of scripts/test-windows.sh. The painter is started through the relay, which starts it
as the host does (pipes, CREATE_NO_WINDOW). Pixels are read back from the X server with XGetImage on the
root window; keys and clicks go through XTEST (xdotool), with the pointer over the window
(Wine without a window manager gives the keyboard to the window under the pointer).
"""
import ctypes
import json
import os
import queue
import re
import subprocess
import sys
import threading
import time
import unittest

RELAY, HOST = sys.argv[1], sys.argv[2]
I1PRO_HOST = os.path.join(os.path.dirname(HOST), "ov-i1pro-host.exe")
ORIGIN = "chrome-extension://kbnmfeaoplhjigdkcmohbpafnoelgnhi/"
PRIMARY, SIDE = r"\\.\DISPLAY1", r"\\.\DISPLAY2"
SIDE_LEFT = 1280
SURROUND = "black, the whole screen"
PAINTED = re.compile(r"^painted \d+\.\d{6}$")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ---- The X server, read and driven from outside Wine -----------------------------------------


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_uint8)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


class Screen:
    """Reads pixels of the X root window (the framebuffer every monitor shows a part of)."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                       ctypes.c_ulong, ctypes.c_int]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.dpy = self.x11.XOpenDisplay(None)
        assert self.dpy, "no X server"
        self.root = self.x11.XDefaultRootWindow(self.dpy)

    def pixels(self, x, y, w, h):
        """{(x, y): (r, g, b)} of a box of the root window."""
        image = self.x11.XGetImage(self.dpy, self.root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        assert image, "XGetImage failed"
        im = image.contents
        assert im.bits_per_pixel == 32, im.bits_per_pixel
        out = {}
        for row in range(h):
            for col in range(w):
                at = row * im.bytes_per_line + col * 4
                value = int.from_bytes(bytes(im.data[at:at + 4]), "little")
                out[(x + col, y + row)] = ((value >> 16) & 255, (value >> 8) & 255, value & 255)
        self.x11.XFree(im.data)
        self.x11.XFree(image)
        return out

    def settled(self, x, y, w, h, expected):
        """The box once it shows the pixels of `expected` ({(x, y): rgb}), read again for at most
        two seconds. Wine sends a window's drawing to the X server with XFlush, not XSync, so a
        read right after the answer can come a few milliseconds early (2 reads in 1,000), and
        later still on a loaded machine."""
        deadline = time.monotonic() + 2.0
        while True:
            box = self.pixels(x, y, w, h)
            if all(box[p] == rgb for p, rgb in expected.items()) or time.monotonic() > deadline:
                return box
            time.sleep(0.005)

    def pixel(self, x, y, expected):
        """The pixel, read as settled() reads."""
        return self.settled(x, y, 1, 1, {(x, y): expected})[(x, y)]


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, timeout=20)


# ---- The painter through the host's pipes ------------------------------------------------------


class Painter:
    def __init__(self, *args):
        self.proc = subprocess.Popen(
            ["wine", RELAY, windows_path(HOST), "--patch-window", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("ascii").rstrip("\r\n"))
        self.lines.put(None)

    def line(self, timeout=30):
        return self.lines.get(timeout=timeout)

    def send(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def ask(self, text):
        self.send(text)
        return self.line()

    def ready(self):
        first = self.line(60)
        assert first and first.startswith("ready {"), first
        return json.loads(first[len("ready "):])

    def ended(self):
        """The lines left and the exit status once the painter has ended."""
        rest = []
        while (line := self.line()) is not None:
            rest.append(line)
        return rest, self.proc.wait(30)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def patch_rect(sw, sh, mm_h, mm=(65, 65), centre=(0.5, 0.5)):
    """The patch rectangle (left, top, right, bottom) the painter should use: each edge rounded,
    halves to even (Python's round)."""
    ppmm = sh / mm_h
    pw, ph = mm[0] * ppmm, mm[1] * ppmm
    left, top = centre[0] * sw - pw / 2, centre[1] * sh - ph / 2
    return round(left), round(top), round(left + pw), round(top + ph)


class WindowsPainter(unittest.TestCase):
    screen = None

    @classmethod
    def setUpClass(cls):
        cls.screen = Screen()

    def assert_pixel(self, x, y, rgb):
        self.assertEqual(self.screen.pixel(x, y, rgb), rgb, (x, y))

    def start(self, *args):
        painter = Painter(*args)
        self.addCleanup(painter.kill)
        return painter

    def test_primary_monitor_pixels_protocol_and_input(self):
        painter = self.start()
        info = painter.ready()
        self.assertEqual(list(info), ["platform", "display_id", "pixels", "size_mm", "patch_mm",
                                      "shift_mm", "position", "profile", "surround",
                                      "gamma_table"])
        self.assertEqual(info["platform"], "win32")
        self.assertEqual(info["display_id"], PRIMARY)
        self.assertEqual(info["pixels"], [1280, 1024])
        self.assertEqual(info["patch_mm"], [65.0, 65.0])
        self.assertEqual(info["position"], [0.5, 0.5])
        self.assertEqual(info["surround"], SURROUND)
        self.assertTrue(info["profile"])  # Wine's stock sRGB profile
        mm_w, mm_h = info["size_mm"]  # Wine computes them from the DPI
        self.assertGreater(mm_h, 0)
        # The dummy driver's ramp: identity, 256 entries per channel.
        self.assertEqual([len(c) for c in info["gamma_table"]], [256, 256, 256])
        self.assertEqual(info["gamma_table"][0][0], 0)
        self.assertEqual(info["gamma_table"][2][255], 1)

        left, top, right, bottom = patch_rect(1280, 1024, mm_h)
        cx, cy = (left + right) // 2, (top + bottom) // 2
        self.assertEqual(painter.ask("surround 10 20 30"), "surround")
        # 127.5 paints 128: whole codes, halves to even.
        self.assertRegex(painter.ask("rgb 127.5 127.5 127.5"), PAINTED)
        disc, rest = (128, 128, 128), (10, 20, 30)
        # The disc fills its rectangle: the middles of all four edges, right and bottom
        # included; the rectangle's corners, the monitor's corners and just outside are the
        # surround. The read waits for every point checked, not only the middle: a busy
        # machine can show the rectangle half painted.
        edges = [(cx, cy), (left, cy), (right, cy), (cx, top), (cx, bottom)]
        corners = [(left, top), (right, top), (left, bottom), (right, bottom)]
        box = self.screen.settled(left, top, right - left + 1, bottom - top + 1,
                                  {**{p: disc for p in edges}, **{p: rest for p in corners}})
        for p in edges:
            self.assertEqual(box[p], disc, p)
        for p in corners:
            self.assertEqual(box[p], rest, p)
        for p in [(0, 0), (1279, 0), (1279, 1023), (cx, bottom + 1), (right + 1, cy)]:
            self.assert_pixel(*p, rest)
        # Every pixel of the disc's middle row is one code.
        self.assertEqual({box[(x, cy)] for x in range(left, right + 1)}, {disc})

        self.assertRegex(painter.ask("rgb 126.5 -3 300"), PAINTED)
        self.assert_pixel(cx, cy, (126, 0, 255))

        # Malformed commands change nothing; an empty line gets no answer.
        for line, answer in [("rgb 1 2", "error rgb needs three numbers"),
                             ("rgb 1 x 2 3", "error rgb needs three numbers"),
                             ("move 0.1 0.2 0.3", "error move needs two fractions"),
                             ("mode deep", "error unknown command"),
                             ("mark ON", "mark off")]:
            self.assertEqual(painter.ask(line), answer, line)
        painter.send("   ")
        answer = painter.ask("info")
        self.assertTrue(answer.startswith("info {"), answer)
        self.assert_pixel(cx, cy, (126, 0, 255))

        self.assertEqual(painter.ask("move 1.5 -0.2"), "moved")
        self.assertEqual(json.loads(painter.ask("info")[5:])["position"], [1.0, 0.0])
        self.assertEqual(painter.ask("move 0.5 0.5"), "moved")

        # The mark: a red cross 60 pixels each way from the centre and a circle of radius 30.
        self.assertEqual(painter.ask("mark on   "), "mark on")
        self.assertEqual(painter.ask("text Place the instrument"), "text")
        red = (191, 26, 26)
        self.assert_pixel(cx + 45, cy, red)
        self.assert_pixel(cx, cy - 45, red)
        self.assert_pixel(cx + 45, cy + 45, (126, 0, 255))

        # Keys and clicks with the pointer over the window.
        xdotool("mousemove", 100, 100)
        ppmm = 1024 / mm_h
        step, fine = round(5 * ppmm), round(ppmm)
        # A click first (outside the patch: a confirmation): it also gives Wine's window the
        # keyboard focus, which a program that ran earlier on this server may have left elsewhere.
        xdotool("click", 1)
        self.assertEqual(painter.line(), "key space")
        xdotool("key", "space")
        self.assertEqual(painter.line(), "key space")
        xdotool("key", "Return")
        self.assertEqual(painter.line(), "key space")
        xdotool("key", "Right")
        x = ((left + step) + (right + step)) / 2
        self.assertEqual(painter.line(), f"position {x / 1280:.5f} {(top + bottom) / 2 / 1024:.5f}")
        xdotool("key", "shift+Down")
        y = ((top + fine) + (bottom + fine)) / 2
        self.assertEqual(painter.line(), f"position {x / 1280:.5f} {y / 1024:.5f}")
        xdotool("click", 1)  # outside the patch: a confirmation
        self.assertEqual(painter.line(), "key space")
        # A drag from the rectangle's corner pixel, which lies outside the disc.
        corner = (left + step, top + fine)
        xdotool("mousemove", *corner, "mousedown", 1)
        xdotool("mousemove", corner[0] + 20, corner[1] + 10)
        xdotool("mousemove", corner[0] + 40, corner[1] + 20, "mouseup", 1)
        self.assertEqual(painter.line(), f"position {(x + 40) / 1280:.5f} {(y + 20) / 1024:.5f}")
        self.assert_pixel(cx + step + 85, cy + fine + 65, (126, 0, 255))

        xdotool("key", "Escape")
        self.assertEqual(painter.ended(), (["closed"], 0))

    def test_second_monitor_by_device_name(self):
        painter = self.start("--display", SIDE, "--mm", "40", "30", "--pos", "0.25", "0.75")
        info = painter.ready()
        self.assertEqual(info["display_id"], SIDE)
        self.assertEqual(info["pixels"], [1024, 768])
        self.assertEqual(info["position"], [0.25, 0.75])
        left, top, right, bottom = patch_rect(1024, 768, info["size_mm"][1], (40, 30), (0.25, 0.75))
        self.assertRegex(painter.ask("rgb 0 255 0"), PAINTED)
        cx, cy = (left + right) // 2, (top + bottom) // 2
        self.assert_pixel(SIDE_LEFT + cx, cy, (0, 255, 0))
        self.assert_pixel(SIDE_LEFT + left - 1, cy, (0, 0, 0))
        self.assert_pixel(SIDE_LEFT + 1023, 767, (0, 0, 0))
        # The end of the input ends the painter with no further line.
        painter.proc.stdin.close()
        self.assertEqual(painter.ended(), ([], 0))

    def test_unknown_device_falls_back_to_the_primary_monitor(self):
        painter = self.start("--display", r"\\.\DISPLAY9", "--mm", "65")
        info = painter.ready()
        self.assertEqual(info["display_id"], PRIMARY)
        self.assertEqual(info["patch_mm"], [65.0, 65.0])  # --mm with one value: the default
        painter.send("quit")
        self.assertEqual(painter.ended(), ([], 0))


class Host:
    """A host under Wine spoken to through its native-messaging framing."""

    def __init__(self, program, env):
        self.proc = subprocess.Popen(["wine", windows_path(program), ORIGIN],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.id = 0

    def ask(self, command):
        """The reply to one command (events on the way are dropped)."""
        self.id += 1
        payload = json.dumps(dict(command, id=self.id), separators=(",", ":")).encode()
        self.proc.stdin.write(len(payload).to_bytes(4, "little") + payload)
        self.proc.stdin.flush()
        while True:
            header = self.proc.stdout.read(4)
            if len(header) < 4:
                raise AssertionError("the host closed its port")
            reply = json.loads(self.proc.stdout.read(int.from_bytes(header, "little")))
            if reply.get("id") == self.id:
                return reply

    def close(self):
        self.proc.stdin.close()
        status = self.proc.wait(30)
        self.proc.stdout.close()
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Operator:
    """Presses a key every 200 ms, the pointer over a monitor, until stopped."""

    def __init__(self, x, y, key):
        self.stop = threading.Event()
        xdotool("mousemove", x, y)
        self.thread = threading.Thread(target=self._press, args=(key,), daemon=True)
        self.thread.start()

    def _press(self, key):
        while not self.stop.wait(0.2):
            xdotool("key", key)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join()


class WindowsPatchRun(unittest.TestCase):
    """The host's patch session with the simulated i1Pro: it starts this painter itself, the
    operator confirms the in-window calibration and the placement with Space through XTEST,
    and patch_show rounds to the whole codes GDI paints."""

    def test_patch_run_on_the_second_monitor(self):
        screen = Screen()
        env = dict(os.environ, OV_SIMULATE="i1pro", OV_TESSALINE_ORIGINS="*")
        host = Host(I1PRO_HOST, env)
        self.addCleanup(host.kill)
        displays = host.ask({"cmd": "displays"})
        side = next(d for d in displays["displays"] if d["device"] == SIDE)
        with Operator(SIDE_LEFT + 512, 384, "space"):
            opened = host.ask({"cmd": "patch_open", "display": side, "position": [0.5, 0.5],
                               "wait_s": 60})
        self.assertTrue(opened["ok"], opened)
        self.assertTrue(opened["ready"])
        self.assertIsInstance(opened["calibration"], dict)  # calibrated in the window
        self.assertEqual(opened["painter"]["platform"], "win32")
        self.assertEqual(opened["painter"]["display_id"], SIDE)
        self.assertEqual(opened["position"], [0.5, 0.5])

        # Whole codes, halves to even: 127.5 paints 128, 76.5 paints 76.
        shown = host.ask({"cmd": "patch_show", "rgb": [0.5, 0.3, 1.2], "settle_ms": 50})
        self.assertTrue(shown["ok"], shown)
        self.assertEqual(shown["rgb"], [128 / 255, 76 / 255, 1.0])
        self.assertEqual(shown["index"], 1)
        centre = (SIDE_LEFT + 512, 384)
        self.assertEqual(screen.pixel(*centre, (128, 76, 255)), (128, 76, 255))

        shown = host.ask({"cmd": "patch_show", "rgb": [0.2, 0.4, 0.6],
                          "surround": [0.5, 0.5, 0.5], "settle_ms": 50})
        self.assertTrue(shown["ok"], shown)
        self.assertEqual(shown["surround"], [128 / 255] * 3)
        self.assertEqual(screen.pixel(*centre, (51, 102, 153)), (51, 102, 153))
        self.assertEqual(screen.pixel(SIDE_LEFT + 1023, 767, (128, 128, 128)), (128, 128, 128))

        reading = host.ask({"cmd": "measure", "type": "emission"})
        self.assertTrue(reading["ok"], reading)
        self.assertEqual(len(reading["xyz"]), 3)
        closed = host.ask({"cmd": "patch_close"})
        self.assertEqual((closed["shown"], closed["run_id"]), (2, opened["run_id"]))
        self.assertEqual(host.close(), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
