#!/usr/bin/env python3
"""Writes the seed corpus of the video frame target: small packed bitmaps of each depth the reader
accepts (with and without colour tables, bottom-up and top-down, padded and unpadded rows) and the
two refused kinds."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)


def bitmap(width, height, bits, table=0, clr_used=0, compression=0, fill=0x11):
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, 0, 2835, 2835,
                         clr_used, 0)
    colours = b"".join(bytes([i, 2 * i & 255, 3 * i & 255, 0]) for i in range(table))
    row = ((width * bits + 7) // 8 + 3) & ~3
    rows = bytes((fill + i) & 255 for i in range(row * abs(height)))
    return header + colours + rows


seeds = {
    "rgb24_padded": bitmap(3, 2, 24),
    "rgb24_whole": bitmap(4, 3, 24),
    "rgb32_top_down": bitmap(2, -2, 32),
    "grey8_table": bitmap(5, 2, 8, table=256),
    "grey8_small_table": bitmap(4, 1, 8, table=4, clr_used=4),
    "mono1": bitmap(9, 3, 1, table=2),
    "depth16_refused": bitmap(2, 2, 16),
    "compressed": bitmap(2, 2, 24, compression=1),
    "depth2_unusual": bitmap(7, 2, 2),
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
