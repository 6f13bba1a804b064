#!/usr/bin/python3
"""Draws the pictures of the docs from the examples' printed values (scripts/docs_pictures.sh runs
the examples and then this): docs_pictures.py DATA_DIR OUT_DIR.

Each DATA_DIR/NAME.txt holds an example's output, then values each after a line
"@@ NAME DIMENSIONS...", printed as PRINT prints arrays (first dimension fastest)."""

import io
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402
from PIL import Image  # noqa: E402

DPI = 80


def save(fig, path):
    """Writes the figure as a PNG of at most 256 colours, which keeps the files small."""
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png")
    plt.close(fig)
    image = Image.open(buffer).convert("RGB")
    image.quantize(256, method=Image.Quantize.MEDIANCUT).save(path, optimize=True)


def read_values(path):
    """The values after the "@@" lines, shaped as numpy arrays with the last dimension first."""
    values, name, dims, tokens = {}, None, None, []

    def close():
        if name and name != "end":
            data = np.array([float(t) for t in tokens])
            count = int(np.prod(dims))
            if data.size != count:
                sys.exit(f"{path}: {name} has {data.size} values, not {count}")
            values[name] = data.reshape(tuple(reversed(dims)))

    for line in Path(path).read_text().splitlines():
        if line.startswith("@@ "):
            close()
            fields = line.split()
            name, dims, tokens = fields[1], [int(f) for f in fields[2:]], []
        elif name:
            tokens += line.split()
    close()
    return values


def polygons(flat):
    """A polygon list [k, i1 .. ik, k, ...] as a list of index lists."""
    flat, out, i = flat.astype(int), [], 0
    while i < len(flat):
        k = flat[i]
        out.append(list(flat[i + 1 : i + 1 + k]))
        i += 1 + k
    return out


def draw_mesh(ax, vertices, polys, norm, title):
    shapes = [vertices[p, :2] for p in polys]
    heights = [vertices[p, 2].mean() for p in polys]
    ax.add_collection(
        PolyCollection(shapes, array=np.array(heights), cmap="viridis", norm=norm,
                       edgecolors="black", linewidths=0.5)
    )
    ax.plot(vertices[:, 0], vertices[:, 1], ".", color="black", markersize=3)
    ax.set_xlim(norm.extent[0], norm.extent[1])
    ax.set_ylim(norm.extent[2], norm.extent[3])
    ax.set_aspect("equal")
    ax.set_title(title, fontsize=9)
    ax.tick_params(labelsize=7)


def mesh_picture(values, out):
    rows = [
        ("grid", "examples/mesh.pro's grid\n(bump 0.2), count 4", "MESH_THIN"),
        ("hill", "25 × 25 grid with a hill\n(height 2.5), count 150", "MESH_THIN"),
        ("edges", "the same grid, count 150,\nall with /PRESERVE_EDGES", "/PRESERVE_EDGES"),
    ]
    variants = [("plain", ""), ("new_verts", "/NEW_VERTS"), ("smooth", "/SMOOTH"),
                ("both", "/NEW_VERTS, /SMOOTH")]
    fig, axes = plt.subplots(3, 5, figsize=(15, 9.6), dpi=DPI, layout="constrained")
    for row, (prefix, label, plain) in enumerate(rows):
        source = "grid" if prefix == "grid" else "hill"
        before = values[source + "_v"]
        norm = matplotlib.colors.Normalize(before[:, 2].min(), before[:, 2].max())
        lo, hi = before[:, :2].min(axis=0), before[:, :2].max(axis=0)
        pad = 0.05 * (hi - lo).max()
        norm.extent = (lo[0] - pad, hi[0] + pad, lo[1] - pad, hi[1] + pad)
        polys = polygons(values[source + "_p"])
        triangles = sum(len(p) - 2 for p in polys)
        draw_mesh(axes[row, 0], before, polys, norm,
                  f"before\n{len(before)} vertices, {triangles} triangles")
        for col, (name, keyword) in enumerate(variants, start=1):
            v = values[f"{prefix}_{name}_v"]
            p = polygons(values[f"{prefix}_{name}_p"])
            title = f"{plain}, {keyword}" if keyword and prefix == "edges" else keyword or plain
            draw_mesh(axes[row, col], v, p, norm,
                      f"{title}\n{len(v)} vertices, {len(p)} triangles")
        axes[row, 0].set_ylabel(f"{label}\n\ny", fontsize=10)
        for ax in axes[row]:
            ax.set_xlabel("x", fontsize=8, labelpad=1)
        bar = fig.colorbar(axes[row, 0].collections[0], ax=axes[row].tolist(), shrink=0.9,
                           pad=0.01, aspect=15)
        bar.set_label("height z", fontsize=9)
        bar.ax.tick_params(labelsize=7)
    fig.suptitle("MESH_THIN seen from above, before and after thinning (dots are vertices, "
                 "colour the triangle's mean height)", fontsize=12)
    save(fig, out / "mesh.png")


def scan_picture(values, out):
    image = values["image"].astype(np.uint8)  # [height, width, 3]
    height, width = image.shape[:2]
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.6), dpi=DPI)
    for ax, origin, title in [
        (axes[0], "upper", "IMAGE as delivered, row 0 on top:\nthe rows come in reverse order"),
        (axes[1], "lower", "the same array with row 0 at the bottom\n(as TV shows it): the scan upright"),
    ]:
        ax.imshow(image, origin=origin, interpolation="nearest")
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("column: IMAGE[*, x, *]")
        ax.set_ylabel("row: IMAGE[*, *, y]")
        ax.plot([1], [7], "s", markersize=13, markerfacecolor="none", markeredgecolor="white",
                markeredgewidth=1.5)
        ax.annotate("IMAGE[*, 1, 7]\n= 255, 0, 0", (1, 7), (5, 7), color="white", fontsize=9,
                    va="center", arrowprops={"arrowstyle": "-", "color": "white"})
    # What the blocks hold: along each band of blocks the colour steps by one from block to block.
    background = image[0, 0]
    bands, y = [], 0
    while y < height:
        if (image[y, 1] == background).all():
            y += 1
            continue
        end = y
        while end + 1 < height and (image[end + 1] == image[y]).all():
            end += 1
        first, last = image[y, 1], image[y, width - 1]
        bands.append(f"rows {y}–{end}: {tuple(int(c) for c in first)} … "
                     f"{tuple(int(c) for c in last)}")
        y = end + 1
    fig.text(0.5, 0.01, "bands of blocks (r, g, b), from column 1 to the last column:   "
             + ";   ".join(bands), ha="center", fontsize=9)
    fig.suptitle(f"TWAIN_ACQUIRE from SANE's test device (examples/sane): BYTE[3, {width}, {height}],"
                 " a 12 × 8 mm corner of its colour pattern at 50 dpi", fontsize=11)
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    save(fig, out / "scan.png")


def video_picture(values, out):
    image = values["image"].astype(np.uint8)  # [height, width, 3], top row first
    height, width = image.shape[:2]
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.4), dpi=DPI,
                             gridspec_kw={"width_ratios": [1.1, 1]})
    axes[0].imshow(image, interpolation="nearest")
    axes[0].set_title(f"IMAGE from VFW_GRAB: BYTE[3, {width}, {height}], row 0 at the top",
                      fontsize=10)
    axes[0].set_xlabel("column: IMAGE[*, x, *]")
    axes[0].set_ylabel("row: IMAGE[*, *, y]")
    row = height - height // 6
    axes[0].axhline(row, color="red", linewidth=0.8, linestyle="--")
    x = np.arange(width)
    for channel, (colour, width_) in enumerate([("red", 4), ("green", 2.2), ("blue", 0.9)]):
        axes[1].plot(x, image[row, :, channel], color=colour, linewidth=width_, label=colour)
    axes[1].plot(x, 255 * x / (width - 1), color="black", linewidth=0.8, linestyle=":",
                 label="the card's grey")
    axes[1].set_title(f"row {row} (dashed): the grey ramp after YUYV → RGB", fontsize=10)
    axes[1].set_xlabel("column x")
    axes[1].set_ylabel("value (0–255)")
    axes[1].set_ylim(-5, 260)
    axes[1].legend(fontsize=8)
    fig.suptitle("A frame of the test camera (colour bars over a grey ramp, sent as YUYV)",
                 fontsize=12)
    fig.tight_layout()
    save(fig, out / "video.png")


def sound_picture(values, out):
    tone = values["tone"]
    rate = float(values["rate"][0])
    capture = np.concatenate([values["capture_" + s] for s in "abcd"])  # [frames, 2]
    played = (tone - 128) * 256  # 8-bit samples as the 16-bit values they become
    t_capture = np.arange(len(capture)) / rate
    loud = np.nonzero(np.abs(capture[:, 0]) > 0)[0]
    onset = loud[0] if loud.size else 0

    fig, axes = plt.subplots(3, 1, figsize=(11, 9.5), dpi=DPI)
    ms = 12
    n = int(rate * ms / 1000)
    axes[0].step(np.arange(n) / rate * 1000, tone[:n], where="post", color="tab:blue")
    axes[0].set_title(f"played: SND_PLAY(tone, {int(rate)}), tone = BYTE(INDGEN(11025) * 4), "
                      f"a sawtooth of 689 Hz (first {ms} ms of 250)", fontsize=10)
    axes[0].set_xlabel("time (ms)")
    axes[0].set_ylabel("byte sample (128 = silence)")

    same = (capture[:, 0] == capture[:, 1]).all()
    axes[1].plot(t_capture, capture[:, 0], color="tab:orange", linewidth=0.5,
                 label="left = right" if same else "left")
    if not same:
        axes[1].plot(t_capture, capture[:, 1], color="tab:green", linewidth=0.5, alpha=0.6,
                     label="right")
    for k in range(1, 4):
        axes[1].axvline(k * 0.25, color="grey", linewidth=0.6, linestyle=":")
    axes[1].set_title("captured: four SND_ACQ_DATA(0.25, rate, a) stretches in a row "
                      "(INT[2, 11025] each; dotted lines between them)", fontsize=10)
    axes[1].set_xlabel("time since the first stretch (s)")
    axes[1].set_ylabel("16-bit sample")
    axes[1].legend(fontsize=8, loc="upper right")

    start = max(onset - int(rate * 0.002), 0)
    stop = min(start + n, len(capture))
    t_ms = (np.arange(start, stop) - onset) / rate * 1000
    axes[2].step(t_ms, capture[start:stop, 0], where="post", color="tab:orange",
                 label="captured (left)")
    k = np.arange(onset, stop) - onset
    axes[2].step(k / rate * 1000, played[: len(k)], where="post", color="black", linewidth=0.8,
                 linestyle="--", label="(tone − 128) × 256")
    axes[2].set_title(f"where the tone begins in the capture (at {onset / rate * 1000:.1f} ms): "
                      "sample for sample the tone, as 16-bit", fontsize=10)
    axes[2].set_xlabel("time from the first non-zero sample (ms)")
    axes[2].set_ylabel("16-bit sample")
    axes[2].legend(fontsize=8, loc="upper right")
    fig.suptitle("examples/sound.pro on the private, silent sound server (its sink's monitor "
                 "is the capture source)", fontsize=12)
    fig.tight_layout()
    save(fig, out / "sound.png")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: docs_pictures.py DATA_DIR OUT_DIR")
    data, out = Path(sys.argv[1]), Path(sys.argv[2])
    mesh_picture(read_values(data / "mesh.txt"), out)
    scan_picture(read_values(data / "scan.txt"), out)
    video_picture(read_values(data / "video.txt"), out)
    sound_picture(read_values(data / "sound.txt"), out)


if __name__ == "__main__":
    main()
