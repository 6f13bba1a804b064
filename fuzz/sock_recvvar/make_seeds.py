#!/usr/bin/env python3
"""Writes the seed corpus of the SOCK_RECVVAR target: byte streams as SOCK_SENDVAR writes them (the
52-byte header in the sender's byte order, then the data as it is), in both byte orders, one or
two variables per stream."""
import os
import struct

MAGIC = 0x49444C56
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)


def sent(type_code, dims, payload, order="<"):
    count = 1
    for d in dims:
        count *= d
    if type_code == 7:  # a string: its characters and the NUL
        count = len(payload)
    slots = list(dims) + [0] * (8 - len(dims))
    header = struct.pack(order + "I12i", MAGIC, type_code, len(dims), len(payload), count, *slots)
    return header + payload


seeds = {
    "float_vector": sent(4, [3], struct.pack("<3f", 0.0, 1.5, -2.0)),
    "int_matrix_big_endian": sent(2, [2, 3], struct.pack(">6h", 1, -2, 3, -4, 5, -6), ">"),
    "double_scalar": sent(5, [], struct.pack("<d", 3.25)),
    "string": sent(7, [], b"hello\0"),
    "dcomplex_big_endian": sent(9, [1], struct.pack(">2d", 1.0, -1.0), ">"),
    "ulong64_3d": sent(15, [2, 2, 2], struct.pack("<8Q", *range(8))),
    "two_variables": sent(1, [5], bytes(range(5))) + sent(13, [], struct.pack("<I", 7)),
    "byte_vector_cut": sent(1, [100], bytes(range(100)))[:90],
    # A header that announces 2 GiB - 1 bytes, followed by a few of them.
    "announces_2gib": struct.pack("<I12i", MAGIC, 1, 1, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF,
                                  *([0] * 7)) + bytes(range(64)),
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
