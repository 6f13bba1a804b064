#!/usr/bin/env python3
"""Writes the seed corpus of the MESH_THIN target (layout: see mesh_thin_fuzz.cpp): a grid of
triangles, a closed tetrahedron, a grid with auxiliary data, quads to split, NaN and infinite
positions, lists with out-of-range indices and negative counts, inputs given in the output variables, and a
large grid described by the header alone."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)


def coordinate(v):
    if isinstance(v, float) and (v != v or v in (float("inf"), float("-inf")) or v * 8 != int(v * 8)):
        return bytes([255]) + struct.pack("<f", v)
    return bytes([int(v * 8) + 112])


def entry(x):
    if x == 3:
        return bytes([0])
    if 0 <= x < 96:
        return bytes([128 + x])
    return bytes([255]) + struct.pack("<i", x)


def seed(flags, count, vertices, polygons, block=0, components=1, aux=b"", weights=b""):
    out = struct.pack("<HiiBBB", flags, count, block, len(vertices), components - 1, 0)
    entries = []
    for p in polygons:
        entries.append(len(p) if isinstance(p, list) else p)
        if isinstance(p, list):
            entries.extend(p)
    out += struct.pack("<H", len(entries) - 1)
    for v in vertices:
        for c in v:
            out += coordinate(c)
    for x in entries:
        out += entry(x)
    return out + aux + weights


def grid(n):
    vertices = [(x, y, (x * y) % 3 / 4) for y in range(n) for x in range(n)]
    polygons = []
    for y in range(n - 1):
        for x in range(n - 1):
            a = y * n + x
            polygons += [[a, a + 1, a + n + 1], [a, a + n + 1, a + n]]
    return vertices, polygons


g_v, g_p = grid(5)
tet_v = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
tet_p = [[0, 1, 2], [0, 3, 1], [1, 3, 2], [2, 3, 0]]
quads = [[y * 4 + x, y * 4 + x + 1, y * 4 + x + 5, y * 4 + x + 4] for y in range(3) for x in range(3)]
nan_v = list(g_v)
nan_v[6] = (float("nan"), 0.0, 0.0)
nan_v[12] = (float("inf"), 1.0, float("-inf"))
seeds = {
    "grid": seed(0, 10, g_v, g_p),
    "grid_new_verts_smooth": seed(1 | 4 | 8, 6, g_v, g_p, block=3),
    "tetrahedron_preserve": seed(2, 1, tet_v, tet_p),
    "grid_aux_bytes": seed(16 | 32 | 64 | 128, 8, g_v, g_p, components=2,
                           aux=bytes(range(50)), weights=b"\x01\x02"),
    "grid_aux_floats": seed(16 | 32, 8, g_v, g_p, aux=bytes(range(25))),
    "quads": seed(0, 4, grid(4)[0], quads),
    "nan_and_infinity": seed(0, 5, nan_v, g_p),
    "bad_indices": seed(0, 2, tet_v, [[0, 1, 7], [0, 0, 1], [2, 3, 1], -1, [0, 1, 2]]),
    "double_vertices": seed(1 << 8, 6, g_v, g_p),
    # The header alone: 200 vertices and 2000 list entries of the grid that continues any input.
    "large_grid": struct.pack("<HiiBBBH", 0, 40, 0, 200, 0, 0, 1999),
    "inputs_in_outputs": seed(0x2000 | 0x4000 | 0x8000 | 1 | 16 | 32, 8, g_v, g_p,
                              aux=bytes(range(25))),
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
