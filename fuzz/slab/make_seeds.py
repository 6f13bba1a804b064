#!/usr/bin/env python3
"""Writes the seed corpus of the SLAB target (layout: see slab_fuzz.cpp): plain blocks, strided and
reversed ones, clipped ones, pastes (also into the source itself), a block replacing its source and a refusal of each kind."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
CLIP, PASTE, PPOS, PSTR, POS, SIZE, STRIDE, SELF = 1, 2, 4, 8, 16, 32, 64, 128


def value(x):
    return bytes([x + 8]) if -8 <= x < 16 else bytes([255]) + struct.pack("<i", x)


def vector(values):
    return bytes([len(values) - 1]) + b"".join(value(x) for x in values)


def seed(flags, type_index, dims, paste_dims=None, pp=None, ps=None, pos=None, size=None,
         stride=None):
    out = bytes([flags, type_index, len(dims) - 1]) + bytes(d - 1 for d in dims)
    if paste_dims is not None:
        out += bytes([0, 0]) + bytes(d - 1 for d in paste_dims)
    for v in (pp, ps, pos, size, stride):
        if v is not None:
            out += vector(v)
    return out


seeds = {
    "block": seed(POS | SIZE, 2, [6, 4], pos=[1, 1], size=[3, 2]),
    "reversed_rows": seed(POS | STRIDE | SIZE, 1, [6, 4], pos=[0, 3], stride=[2, -1], size=[3, 3]),
    "clipped": seed(CLIP | POS | SIZE, 4, [5, 5, 2], pos=[3, -2, 0], size=[8, 8, 8]),
    "paste": seed(PASTE | PPOS | PSTR, 3, [2, 2], paste_dims=[6, 4], pp=[2, 0], ps=[1, 2]),
    "paste_self": seed(PASTE | SELF | PPOS | POS | SIZE, 6, [8, 8], pp=[1, 1], pos=[0, 0],
                       size=[4, 4]),
    "eight_dims": seed(STRIDE, 10, [2, 2, 2, 2, 2, 2, 2, 2], stride=[1, -1, 1, -1, 1, -1, 1, -1]),
    "zero_stride": seed(STRIDE, 0, [4], stride=[0]),
    "too_few_values": seed(POS, 0, [4, 4], pos=[1]),
    "out_of_range": seed(POS | SIZE, 0, [4], pos=[2], size=[5]),
    "paste_without_paste": seed(PPOS, 0, [4], pp=[1]),
    "replaces_source": seed(SELF | POS | STRIDE, 2, [5, 3], pos=[4, 0], stride=[-1, 1]),
    "huge_values": seed(CLIP | POS | SIZE, 5, [7, 3], pos=[2**31 - 1, -2**31], size=[2**30, 1]),
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
