#!/usr/bin/env python3
"""Writes the seed corpus of a GUNZIP target (gunzip_memory, or gunzip_file with --file): each
seed is a flag byte, OFFSET and LENGTH (32-bit little endian), then gzip data of several shapes:
one member, several members, optional header fields, stored blocks, cut and followed data, and
data that is not gzip at all."""
import os
import struct
import sys
import zlib


def member(data, level=6, name=None, comment=None, extra=None, header_crc=False):
    flags = (4 if extra is not None else 0) | (8 if name is not None else 0) | \
        (16 if comment is not None else 0) | (2 if header_crc else 0)
    head = bytes([0x1F, 0x8B, 8, flags]) + struct.pack("<I", 0) + bytes([0, 3])
    if extra is not None:
        head += struct.pack("<H", len(extra)) + extra
    if name is not None:
        head += name + b"\0"
    if comment is not None:
        head += comment + b"\0"
    if header_crc:
        head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    return head + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def seed(flags, data, offset=0, length=0):
    return bytes([flags]) + struct.pack("<ii", offset, length) + data


text = b"to be or not to be, to be or not to be, that is the question " * 4
seeds = {
    "one_member": seed(0, member(text)),
    "offset_length": seed(3, member(text), 13, 5),
    "two_members": seed(0, member(b"first part ") + member(b"second part")),
    "header_fields": seed(0, member(text, name=b"a.txt", comment=b"c", extra=b"ab\2\0xy",
                                    header_crc=True)),
    "stored_block": seed(0, member(bytes(range(256)), level=0)),
    "cut_member": seed(0, member(text)[:40]),
    "followed_by_bytes": seed(0, member(b"abc") + b"plain tail"),
    "empty_member": seed(0, member(b"")),
    "not_gzip": seed(1, b"plain text, not compressed", 6),
    "offset_past_size": seed(1, member(b"short"), 100),
}
if "--file" not in sys.argv:
    # This target's own flags: into a file too (4), INT source (16), source = destination (32),
    # through GZIP and back (64).
    seeds["into_file"] = seed(4 | 3, member(text * 3), 7, 100)
    seeds["int_source"] = seed(16, member(b"even"))
    seeds["same_variable"] = seed(32 | 4, member(text))
    seeds["gzip_round_trip"] = seed(64, text)
folder = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else \
    os.path.dirname(os.path.abspath(__file__))
here = os.path.join(folder, "corpus")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
