#!/usr/bin/env python3
"""Writes the seed corpus of the UNPACKVAR target: packed variables of several kinds and both byte
orders, made the way PACKVAR makes them (the 52-byte header, then the zlib stream of the data)."""
import os
import struct
import zlib

MAGIC = 0x49444C56
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)


def packed(type_code, dims, element_size, data, order="<"):
    count = 1
    for d in dims:
        count *= d
    if type_code == 7:  # a string: its characters and the NUL
        count = len(data)
    slots = list(dims) + [0] * (8 - len(dims))
    header = struct.pack(order + "13i", MAGIC - (1 << 32) if MAGIC > 0x7FFFFFFF else MAGIC,
                         type_code, len(dims), len(data), count, *slots)
    return header + zlib.compress(data)


seeds = {
    "float_vector": packed(4, [3], 4, struct.pack("<3f", 0.0, 1.0, 2.0)),
    "int_matrix": packed(2, [2, 3], 2, struct.pack("<6h", 1, -2, 3, -4, 5, -6)),
    "double_scalar": packed(5, [], 8, struct.pack("<d", 3.25)),
    "string": packed(7, [], 1, b"hello\0"),
    "complex_big_endian": packed(6, [2], 8, struct.pack(">4f", 1, 2, 3, 4), ">"),
    "long64_3d": packed(14, [2, 2, 2], 8, struct.pack("<8q", *range(8))),
    "byte_vector_cut": packed(1, [100], 1, bytes(range(100)))[:70],
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
