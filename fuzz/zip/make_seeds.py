#!/usr/bin/env python3
"""Writes the seed corpus of the ZIP target: small archives with a stored and a deflated entry, a
folder entry, names that climb out with "..", absolute names, an entry stored as a symbolic link,
and one with set-id mode bits."""
import io
import os
import zipfile

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)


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


STORED, DEFLATED = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
seeds = {
    "stored_and_deflated": [("a.txt", b"plain text\n", STORED, 0o100644),
                            ("b.txt", b"deflated " * 20, DEFLATED, 0o100644)],
    "folder_entry": [("dir/", b"", STORED, 0o040755), ("dir/c.txt", b"inside\n", DEFLATED, None)],
    "climbs_out": [("../escape.txt", b"x", STORED, None), ("a/../../up.txt", b"y", DEFLATED, None)],
    "absolute": [("/tmp/kalders-fuzz-absolute.txt", b"z", STORED, None)],
    "symlink_entry": [("link", b"../../outside", STORED, 0o120777),
                      ("link/through.txt", b"w", STORED, None)],
    "setid_mode": [("run.sh", b"#!/bin/sh\n", STORED, 0o106755)],
    "empty_archive": [],
}
for name, entries in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(archive(entries))
