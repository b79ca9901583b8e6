#!/usr/bin/env python3
"""Draws the docs' pictures from recorded replies (scripts/record-display-runs.sh): a heat map
of a uniformity run's deviations per zone, and a stability run's Y and u'v' shift over time.
Needs python3-matplotlib. Usage: python3 scripts/draw-display-runs.py [UNIFORMITY STABILITY]"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def heat_map(reply, path):
    rows, columns = reply["grid"]["rows"], reply["grid"]["columns"]
    key = "1"
    change = [[0.0] * columns for _ in range(rows)]
    de = [[0.0] * columns for _ in range(rows)]
    for zone in reply["zones"]:
        m = zone["levels"][key]
        change[zone["row"] - 1][zone["column"] - 1] = 100 * (m["Y_change"] or 0)
        de[zone["row"] - 1][zone["column"] - 1] = m["de00"] or 0
    fig, ax = plt.subplots(figsize=(6.4, 4.2))
    limit = max(abs(v) for row in change for v in row) or 1
    image = ax.imshow(change, cmap="RdBu_r", vmin=-limit, vmax=limit)
    for r in range(rows):
        for c in range(columns):
            ax.text(c, r, f"{change[r][c]:+.1f} %\n{de[r][c]:.2f} dE", ha="center",
                    va="center", fontsize=8,
                    color="white" if abs(change[r][c]) > 0.6 * limit else "black")
    ax.set_xticks(range(columns), [str(c + 1) for c in range(columns)])
    ax.set_yticks(range(rows), [str(r + 1) for r in range(rows)])
    ax.set_xlabel("column")
    ax.set_ylabel("row")
    ax.set_title(f"Uniformity {rows}x{columns}: white Y against the centre zone "
                 f"(zone {reply['reference_zone']})")
    fig.colorbar(image, ax=ax, label="Y change, %")
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def stability_plot(reply, path):
    key = next(iter(reply["series"]))
    samples = reply["series"][key]
    t = [s["t_min"] for s in samples]
    y = [s["Y"] for s in samples]
    first = samples[0]["xy"]

    def uv(xy):
        x, yy = xy
        d = -2 * x + 12 * yy + 3
        return 4 * x / d, 9 * yy / d

    u0, v0 = uv(first)
    duv = [((uv(s["xy"])[0] - u0) ** 2 + (uv(s["xy"])[1] - v0) ** 2) ** 0.5 for s in samples]
    fig, ax = plt.subplots(figsize=(6.4, 3.6))
    ax.plot(t, y, "o-", color="tab:blue", markersize=4, label="Y")
    ax.set_xlabel("minutes since the start")
    ax.set_ylabel("Y, cd/m2", color="tab:blue")
    other = ax.twinx()
    other.plot(t, duv, "s--", color="tab:red", markersize=2, label="u'v' shift")
    other.set_ylabel("u'v' shift from the first sample", color="tab:red")
    settled = reply["summary"][key]["settled_after_min"]
    if settled is not None:
        ax.axvline(settled, color="grey", linestyle=":")
        ax.text(settled, min(y), f"settled after {settled} min ", color="grey", fontsize=8,
                ha="right")
    ax.legend(handles=ax.get_lines()[:1] + other.get_lines(), loc="center right")
    ax.set_title(f"Stability at level {key}: {len(samples)} samples every "
                 f"{reply['interval_s']:g} s")
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    uniformity, stability = (sys.argv[1:3] if len(sys.argv) > 2 else
                             ("docs/examples/uniformity-5x5.json",
                              "docs/examples/stability-2min.json"))
    with open(uniformity) as f:
        heat_map(json.load(f), "docs/images/uniformity-5x5.png")
    with open(stability) as f:
        stability_plot(json.load(f), "docs/images/stability.png")


if __name__ == "__main__":
    main()
