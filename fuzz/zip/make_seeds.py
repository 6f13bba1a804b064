#!/usr/bin/env python3
"""Writes the seed corpus of the ZIP target. Each seed is a control block (its length in the first
byte; lines that prepare the destination with links, files and folders, and choose patterns) and
then an archive: a stored and a deflated entry, a folder entry, names that climb out with "..",
absolute names, an entry stored as a symbolic link, set-id and type-less mode bits, entries through
links already in the destination, patterns, data shared by several directory records (more than
64 KiB), an entry holding more than it declares and one larger than the target's bound."""
import io
import os
import struct
import zipfile
import zlib

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for old in os.listdir(here):
    os.remove(os.path.join(here, old))


def archive(entries):
    """entries: (name, data, compression, unix mode or None)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for name, data, compression, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 12, 16, 12, 0, 0))
            info.compress_type = compression
            if mode is not None:
                info.external_attr = mode << 16
                info.create_system = 3
            z.writestr(info, data)
    return buffer.getvalue()


def raw_archive(entries, shared=()):
    """entries: (name, method, data already compressed, crc, size); `shared` more directory
    records pointing at the last entry's data."""
    out, directory, record, offset = b"", b"", None, 0
    for name, method, data, crc, size in entries:
        n = name.encode()
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, method, 0, 0x5b90, crc, len(data),
                           size, len(n), 0) + n + data
        record = (0x02014b50, 0x314, 20, 0, method, 0, 0x5b90, crc, len(data), size)
        directory += struct.pack("<IHHHHHHIII", *record) + struct.pack(
            "<HHHHHII", len(n), 0, 0, 0, 0, 0o100644 << 16, offset) + n
    for name in shared:
        n = name.encode()
        directory += struct.pack("<IHHHHHHIII", *record) + struct.pack(
            "<HHHHHII", len(n), 0, 0, 0, 0, 0o100644 << 16, offset) + n
    count = len(entries) + len(shared)
    return out + directory + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, count, count,
                                         len(directory), len(out), 0)


def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def seed(control, data):
    control = control.encode()
    assert len(control) < 256
    return bytes([len(control)]) + control + data


STORED, DEFLATED = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
random = bytes((i * 7919 + (i >> 8) * 31) & 0xFF for i in range(100000))
zeros64 = bytes(64 << 20)
seeds = {
    "stored_and_deflated": ("", archive([("a.txt", b"plain text\n", STORED, 0o100644),
                                         ("b.txt", b"deflated " * 20, DEFLATED, 0o100644)])),
    "folder_entry": ("", archive([("dir/", b"", STORED, 0o040755),
                                  ("dir/c.txt", b"inside\n", DEFLATED, None)])),
    "climbs_out": ("", archive([("../escape.txt", b"x", STORED, None),
                                ("a/../../up.txt", b"y", DEFLATED, None)])),
    "absolute": ("", archive([("/tmp/kalders-fuzz-absolute.txt", b"z", STORED, None)])),
    "symlink_entry": ("", archive([("link", b"../../outside", STORED, 0o120777),
                                   ("link/through.txt", b"w", STORED, None)])),
    "setid_mode": ("", archive([("run.sh", b"#!/bin/sh\n", STORED, 0o106755),
                                ("bare", b"bits only", STORED, 0o755)])),
    "empty_archive": ("", archive([])),
    # Links in the destination: climbing out, absolute, onto files, dangling, onto a file inside.
    "through_links": ("L0up\nL1abs\nL2leaf\nL3absleaf\nL4dangle\nL5far\nL6inner\nDdir\nFdir/old\n",
                      archive([("up/evil", b"1", STORED, None), ("abs/evil", b"2", STORED, None),
                               ("leaf", b"3", STORED, None), ("absleaf", b"4", STORED, None),
                               ("dangle/x", b"5", STORED, None), ("far/x", b"6", STORED, None),
                               ("inner", b"7", STORED, None), ("dir/old", b"8", STORED, None)])),
    "patterns": ("P*.txt\nPsub/*\nP[ab]*\n",
                 archive([("a.txt", b"a", STORED, None), ("b.dat", b"b", STORED, None),
                          ("sub/c", b"c", DEFLATED, None), ("d.bin", b"d", STORED, None)])),
    # More than 64 KiB: five directory records sharing one data record.
    "shared_data": ("", raw_archive([("s1", 0, random, zlib.crc32(random), len(random))],
                                    ["s2", "s3", "s4", "s5"])),
    "more_than_declared": ("", raw_archive([("liar", 8, deflated(bytes(1 << 20)),
                                             zlib.crc32(bytes(1 << 20)), 10)])),
    "past_the_bound": ("", raw_archive([("big", 8, deflated(zeros64), zlib.crc32(zeros64),
                                         len(zeros64))])),
}
for name, (control, data) in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(seed(control, data))
