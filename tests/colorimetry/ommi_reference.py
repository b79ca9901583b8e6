#!/usr/bin/env python3
"""Reference values of the observer metameric mismatch index, for tests/colorimetry/ommi_test.cpp.

Computed from the published tables in the shared data folder alone (the CIE 1931 colour-matching
functions, CIE D65, the CIE 13.3 test colour samples, the ten categorical observers of Park &
Murdoch, the example displays), by the method written down in docs/colorimetry.md (OMMI), with
nothing taken from the C++ component: its own CIEDE2000 (checked here against Sharma's 34 pairs),
its own CCT (an exact search on the Planckian locus, no table), its own linear algebra. Python 3,
standard library only.

    python3 tests/colorimetry/ommi_reference.py ../shared/data/colorimetry \
        > tests/colorimetry/ommi_expected.csv

Rows: the modelled display technologies (tests/colorimetry/display_models.h, rebuilt here), the
example displays of the shared data and broad-band lights (their white only). Columns: the
white's index, mean and offset and its category; for displays the achromatic and chromatic
halves of the reference targets (index, mean, category), the chromatic tracking and the number
of clipped targets.
"""

import csv
import math
import sys
from pathlib import Path

GRID = list(range(380, 731, 10))
N = len(GRID)
C2 = 1.4388e-2  # m K
BOUNDS = [(3.0, "negligible"), (6.75, "low"), (9.25, "moderate"), (12.5, "high")]


def table(path):
    """{wavelength: [values]} and the header of a CSV data table."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    out = {}
    for r in rows[1:]:
        if r and r[0].strip():
            out[int(float(r[0]))] = [float(v) if v.strip() else 0.0 for v in r[1:]]
    return rows[0], out


# --- colour maths -------------------------------------------------------------------------

def lab(xyz, white):
    def f(t):
        return t ** (1 / 3) if t > (6 / 29) ** 3 else t / (3 * (6 / 29) ** 2) + 4 / 29
    fx, fy, fz = (f(xyz[c] / white[c]) for c in range(3))
    return (116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz))


def ciede2000(lab1, lab2):
    """CIEDE2000, kL = kC = kH = 1 (Sharma, Wu & Dalal 2005)."""
    (l1, a1, b1), (l2, a2, b2) = lab1, lab2
    cbar = (math.hypot(a1, b1) + math.hypot(a2, b2)) / 2
    g = 0.5 * (1 - math.sqrt(cbar ** 7 / (cbar ** 7 + 25.0 ** 7)))
    a1p, a2p = (1 + g) * a1, (1 + g) * a2
    c1p, c2p = math.hypot(a1p, b1), math.hypot(a2p, b2)

    def hue(b, a):
        return 0.0 if a == 0 and b == 0 else math.degrees(math.atan2(b, a)) % 360

    h1p, h2p = hue(b1, a1p), hue(b2, a2p)
    dlp, dcp = l2 - l1, c2p - c1p
    if c1p * c2p == 0:
        dhp = 0.0
    elif abs(h2p - h1p) <= 180:
        dhp = h2p - h1p
    elif h2p - h1p > 180:
        dhp = h2p - h1p - 360
    else:
        dhp = h2p - h1p + 360
    dhh = 2 * math.sqrt(c1p * c2p) * math.sin(math.radians(dhp / 2))
    lbar, cbarp = (l1 + l2) / 2, (c1p + c2p) / 2
    if c1p * c2p == 0:
        hbar = h1p + h2p
    elif abs(h1p - h2p) <= 180:
        hbar = (h1p + h2p) / 2
    elif h1p + h2p < 360:
        hbar = (h1p + h2p + 360) / 2
    else:
        hbar = (h1p + h2p - 360) / 2
    t = (1 - 0.17 * math.cos(math.radians(hbar - 30)) + 0.24 * math.cos(math.radians(2 * hbar))
         + 0.32 * math.cos(math.radians(3 * hbar + 6)) - 0.20 * math.cos(math.radians(4 * hbar - 63)))
    dtheta = 30 * math.exp(-(((hbar - 275) / 25) ** 2))
    rc = 2 * math.sqrt(cbarp ** 7 / (cbarp ** 7 + 25.0 ** 7))
    sl = 1 + 0.015 * (lbar - 50) ** 2 / math.sqrt(20 + (lbar - 50) ** 2)
    sc = 1 + 0.045 * cbarp
    sh = 1 + 0.015 * cbarp * t
    rt = -math.sin(math.radians(2 * dtheta)) * rc
    return math.sqrt((dlp / sl) ** 2 + (dcp / sc) ** 2 + (dhh / sh) ** 2
                     + rt * (dcp / sc) * (dhh / sh))


def solve3(m, y):
    """x with m x = y, by Gaussian elimination with partial pivoting."""
    a = [list(m[r]) + [y[r]] for r in range(3)]
    for c in range(3):
        p = max(range(c, 3), key=lambda r: abs(a[r][c]))
        a[c], a[p] = a[p], a[c]
        for r in range(c + 1, 3):
            k = a[r][c] / a[c][c]
            for j in range(c, 4):
                a[r][j] -= k * a[c][j]
    x = [0.0] * 3
    for r in (2, 1, 0):
        x[r] = (a[r][3] - sum(a[r][j] * x[j] for j in range(r + 1, 3))) / a[r][r]
    return x


def tristimulus(spectrum, cmf):
    return [sum(s * w[c] for s, w in zip(spectrum, cmf)) for c in range(3)]


def planck(nm, kelvin):
    lam = nm * 1e-9
    return lam ** -5 / math.expm1(C2 / (lam * kelvin))


class Colorimetry:
    def __init__(self, data):
        _, cmf = table(data / "cmf/cie1931_2deg_xyz_1nm.csv")
        self.cmf_1nm = cmf
        self.cie1931 = [cmf[nm] for nm in GRID]
        header, obs = table(data / "observers/park_murdoch_asano_catobs10_2deg_xyz_5nm.csv")
        count = (len(header) - 1) // 3
        # The observers' table starts at 390 nm: nothing is seen at 380 nm.
        self.observers = [[obs[nm][3 * k:3 * k + 3] if nm in obs else [0.0, 0.0, 0.0]
                           for nm in GRID] for k in range(count)]
        self.average = [[sum(o[i][c] for o in self.observers) / count for c in range(3)]
                        for i in range(N)]
        _, d65 = table(data / "illuminants/cie_D65_1nm.csv")
        self.d65 = [d65[nm][0] for nm in GRID]
        header, tcs = table(data / "cri/cie13.3_tcs01-14_5nm.csv")
        self.tcs = {header[1 + k]: [tcs[nm][k] for nm in GRID] for k in range(len(header) - 1)}

    # CCT: the Planckian radiator nearest in CIE 1960 u, v, its chromaticity integrated on the
    # 1 nm colour-matching functions, 360-830 nm.
    def planck_uv(self, kelvin):
        xyz = [0.0, 0.0, 0.0]
        for nm, w in self.cmf_1nm.items():
            p = planck(nm, kelvin)
            for c in range(3):
                xyz[c] += p * w[c]
        d = xyz[0] + 15 * xyz[1] + 3 * xyz[2]
        return 4 * xyz[0] / d, 6 * xyz[1] / d

    def cct(self, xyz):
        d = xyz[0] + 15 * xyz[1] + 3 * xyz[2]
        u, v = 4 * xyz[0] / d, 6 * xyz[1] / d

        def dist(mired):
            pu, pv = self.planck_uv(1e6 / mired)
            return math.hypot(u - pu, v - pv)

        if not hasattr(self, "locus"):
            self.locus = {m: self.planck_uv(1e6 / m) for m in range(1, 1001)}  # 1000 K and up
        coarse = min(self.locus, key=lambda m: math.hypot(u - self.locus[m][0], v - self.locus[m][1]))
        lo, hi = max(coarse - 1.0, 1e-3), coarse + 1.0
        g = (math.sqrt(5) - 1) / 2
        while hi - lo > 1e-7:
            a, b = hi - g * (hi - lo), lo + g * (hi - lo)
            if dist(a) < dist(b):
                hi = b
            else:
                lo = a
        return 1e6 / ((lo + hi) / 2)

    def sums(self, spectrum, cmf=None):
        return tristimulus(spectrum, cmf or self.cie1931)

    def broad_match(self, base, target, cmf):
        """The Planckian-shaped light times c0 + c1 t + c2 t^2 that `cmf` sees as `target`."""
        ts = [(nm - 555) / 175 for nm in GRID]
        terms = [[b * t ** k for b, t in zip(base, ts)] for k in range(3)]
        cols = [tristimulus(term, cmf) for term in terms]
        coef = solve3([[cols[k][r] for k in range(3)] for r in range(3)], target)
        out = [sum(coef[k] * terms[k][i] for k in range(3)) for i in range(N)]
        if min(out) < 0:
            raise ValueError("no broad light matches")
        return out

    def white(self, s):
        """index (max over observers), mean, offset."""
        base = [planck(nm, self.cct(self.sums(s))) for nm in GRID]
        broad = self.broad_match(base, self.sums(s, self.average), self.average)
        des = []
        for o in self.observers:
            w = self.sums(broad, o)
            des.append(ciede2000(lab(self.sums(s, o), w), lab(w, w)))
        broad_1931 = self.broad_match(base, self.sums(s), self.cie1931)
        w = self.sums(broad_1931, self.average)
        offset = ciede2000(lab(self.sums(s, self.average), w), lab(w, w))
        return max(des), sum(des) / len(des), offset

    def targets(self, r, g, b):
        """The reference targets on a display: per half index, mean, mean tracking; clipped."""
        wy = self.sums([x + y + z for x, y, z in zip(r, g, b)])[1]
        prim = [[v * 100 / wy for v in p] for p in (r, g, b)]
        cols = [self.sums(p, self.average) for p in prim]
        m = [[cols[k][row] for k in range(3)] for row in range(3)]

        def shown(drive):
            return [sum(drive[k] * prim[k][i] for k in range(3)) for i in range(N)]

        paper = [v * 100 / self.sums(self.d65)[1] for v in self.d65]
        white_drive = solve3(m, self.sums(paper, self.average))
        if min(white_drive) <= 0:
            raise ValueError("no D65 white")
        top = max(white_drive)
        paper = [v / top for v in paper]
        display_white = shown([d / top for d in white_drive])
        greys = [((l + 16) / 116) ** 3 for l in (95, 80, 65, 50, 35, 20)]
        halves = {"achromatic": [[k] * N for k in greys],
                  "chromatic": [self.tcs[f"TCS{n:02d}"] for n in (1, 2, 3, 4, 5, 6, 7, 8, 13)]}
        out, clipped = {}, 0
        for name, reflectances in halves.items():
            ommis, trackings = [], []
            for rho in reflectances:
                printed = [p * q for p, q in zip(paper, rho)]
                drive = solve3(m, self.sums(printed, self.average))
                if any(d < -1e-9 or d > 1 + 1e-9 for d in drive):
                    clipped += 1
                on_screen = shown([min(max(d, 0.0), 1.0) for d in drive])
                seen, tracked = [], []
                for o in self.observers:
                    pk = self.sums(paper, o)
                    printed_lab = lab(self.sums(printed, o), pk)
                    seen.append(ciede2000(lab(self.sums(on_screen, o), pk), printed_lab))
                    tracked.append(ciede2000(lab(self.sums(on_screen, o), self.sums(display_white, o)),
                                             printed_lab))
                ommis.append(max(seen))
                trackings.append(max(tracked))
            out[name] = (max(ommis), sum(ommis) / len(ommis), sum(trackings) / len(trackings))
        return out, clipped


def category(index):
    for bound, name in BOUNDS:
        if index < bound:
            return name
    return "very high"


# --- test inputs --------------------------------------------------------------------------

def band_10nm(values, first_nm):
    """A 1 nm spectrum on the pipeline grid through a triangular 10 nm band-pass."""
    out = []
    for nm in GRID:
        total = 0.0
        for d in range(-9, 10):
            i = nm + d - first_nm
            if 0 <= i < len(values):
                total += values[i] * (10 - abs(d)) / 10
        out.append(total / 10)
    return out


def gauss(x, peak, fwhm):
    return math.exp(-4 * math.log(2) * ((x - peak) / fwhm) ** 2)


MODEL_NM = range(380, 781)


def bands(spec):
    return [sum(w * gauss(nm, p, f) for p, f, w in spec) for nm in MODEL_NM]


def lcd_filter(primary, nm):
    if primary == "B":
        return 0.02 + 0.83 * gauss(nm, 455, 100)
    if primary == "G":
        return 0.02 + 0.83 * gauss(nm, 530, 95)
    return 0.02 + 0.90 / (1 + math.exp(-(nm - 595) / 8))


def emissive(r, g, b):
    return [band_10nm(bands(p), 380) for p in (r, g, b)]


def through_filters(backlight):
    light = bands(backlight)
    return [band_10nm([v * lcd_filter(c, nm) for v, nm in zip(light, MODEL_NM)], 380)
            for c in "RGB"]


def balanced_to_d65(col, prim):
    x, y = 0.31272, 0.32903
    w = [x / y, 1.0, (1 - x - y) / y]
    xyz = [col.sums(p) for p in prim]
    k = solve3([[xyz[c][row] for c in range(3)] for row in range(3)], w)
    return [[v * k[c] for v in prim[c]] for c in range(3)]


def technologies():
    led = (450, 20, 1)
    return [
        ("CRT (P22 phosphors)", emissive([(626, 4, 1), (616, 4, 0.4), (595, 4, 0.1), (705, 4, 0.15)],
                                         [(530, 80, 1)], [(450, 50, 1)])),
        ("CCFL LCD", through_filters([(405, 2, 0.15), (436, 2, 0.35), (450, 50, 0.5), (488, 8, 0.25),
                                      (543, 8, 1), (585, 8, 0.15), (611, 5, 1), (593, 5, 0.12),
                                      (627, 5, 0.15), (710, 5, 0.05)])),
        ("white-LED (YAG) LCD", through_filters([led, (560, 120, 0.45)])),
        ("KSF/PFS LCD", through_filters([led, (535, 55, 0.45), (613, 4, 0.2), (631, 4, 0.6),
                                         (648, 4, 0.35)])),
        ("quantum-dot LCD", through_filters([led, (532, 25, 0.6), (630, 30, 0.6)])),
        ("OLED", emissive([(620, 35, 1)], [(530, 35, 1)], [(462, 25, 1)])),
        ("laser", emissive([(638, 1.5, 1)], [(532, 1.5, 1)], [(465, 1.5, 1)])),
    ]


def example_display(data, name):
    _, t = table(data / f"test_vectors/display_primaries/{name}.csv")
    first = min(t)
    return [band_10nm([t[nm][c] for nm in sorted(t)], first) for c in range(3)]


def self_check(data, col):
    """The CIEDE2000 of Sharma's 34 pairs; D65's CCT near its nominal 6504 K."""
    with open(data / "test_vectors/ciede2000_sharma2005.csv", newline="") as f:
        for row in csv.DictReader(f):
            v = {k: float(x) for k, x in row.items()}
            de = ciede2000((v["L1"], v["a1"], v["b1"]), (v["L2"], v["a2"], v["b2"]))
            assert abs(de - v["dE00"]) < 5e-5, (row, de)
    _, d65 = table(data / "illuminants/cie_D65_1nm.csv")
    xyz = [sum(d65[nm][0] * w[c] for nm, w in col.cmf_1nm.items() if nm in d65) for c in range(3)]
    assert abs(col.cct(xyz) - 6504) < 2, col.cct(xyz)


def main():
    data = Path(sys.argv[1])
    col = Colorimetry(data)
    self_check(data, col)
    writer = csv.writer(sys.stdout, lineterminator="\n")
    writer.writerow(["name", "index", "mean", "offset", "category",
                     "achromatic_index", "achromatic_mean", "achromatic_category",
                     "chromatic_index", "chromatic_mean", "chromatic_category",
                     "chromatic_tracking", "clipped"])

    def f(v):
        return f"{v:.6f}"

    displays = [(name, balanced_to_d65(col, prim)) for name, prim in technologies()]
    displays += [(name, example_display(data, name)) for name in
                 ("01_Rec709", "02_DCIP3", "03_Rec2020_075", "04_Rec2020_080", "05_Rec2020_085",
                  "06_Rec2020_090", "07_Rec2020_095", "08_Rec2020_100")]
    for name, (r, g, b) in displays:
        index, mean, offset = col.white([x + y + z for x, y, z in zip(r, g, b)])
        halves, clipped = col.targets(r, g, b)
        a, c = halves["achromatic"], halves["chromatic"]
        writer.writerow([name, f(index), f(mean), f(offset), category(index),
                         f(a[0]), f(a[1]), category(a[0]), f(c[0]), f(c[1]), category(c[0]),
                         f(c[2]), clipped])
    for light in ("A", "D50", "D65", "F7", "F8", "F9"):
        _, t = table(data / f"test_vectors/pipeline/{light}_binned.csv")
        index, mean, offset = col.white([t[nm][0] for nm in GRID])
        writer.writerow([light, f(index), f(mean), f(offset), category(index)] + [""] * 8)


if __name__ == "__main__":
    main()
