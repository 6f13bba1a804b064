#!/usr/bin/env python3
"""Writes the seed corpus of the video device target: a small whole frame of every format the
platform layer converts, by read() and by streaming, and the lying devices the tests name (image
size, bytes per line, buffer length, bytes used, read count). Layout: format selector, flags,
width, height (little-endian words), the words the flags ask for, then the frame."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)

# In the target's order; the bytes per pixel of a whole frame (the 4:2:0 rows take one).
FORMATS = ["YUYV", "YVYU", "UYVY", "RGB24", "BGR24", "GREY", "MJPEG", "JPEG", "YUV420", "YVU420",
           "NV12", "RGB565", "SBGGR8", "SGBRG8", "SGRBG8", "SRGGB8"]
PER_PIXEL = {"YUYV": 2, "YVYU": 2, "UYVY": 2, "RGB24": 3, "BGR24": 3, "GREY": 1, "YUV420": 1.5,
             "YVU420": 1.5, "NV12": 1.5, "RGB565": 2, "SBGGR8": 1, "SGBRG8": 1, "SGRBG8": 1,
             "SRGGB8": 1}
SIZE_IMAGE, BUFFER_LENGTH, BYTES_USED, READ_BYTES = 16, 32, 64, 128
STREAMING, TWO_GRABS, ROW_ZERO, ROW_PAD, ROW_ANY = 1, 2, 4, 8, 12


def flat_jpeg(width, height):
    """A baseline JPEG of flat mid-grey 8x8 blocks: one-code Huffman tables, every block a DC
    difference of 0 and an end of block."""
    def segment(marker, body):
        return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body
    out = b"\xff\xd8"
    out += segment(0xDB, b"\x00" + b"\x01" * 64)
    out += segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) +
                   b"".join(bytes([c, 0x11, 0]) for c in (1, 2, 3)))
    one_code = bytes([1] + [0] * 15) + b"\x00"
    out += segment(0xC4, b"\x00" + one_code + b"\x10" + one_code)
    out += segment(0xDA, bytes([3, 1, 0, 2, 0, 3, 0, 0, 63, 0]))
    blocks = ((width + 7) // 8) * ((height + 7) // 8) * 3
    bits = 2 * blocks
    data = bytearray(b"\x00" * (bits // 8))
    if bits % 8:
        data.append((1 << (8 - bits % 8)) - 1)
    return out + bytes(data) + b"\xff\xd9"


def seed(name, fmt, width, height, flags=0, words=(), frame=b"", extra=b""):
    selector = FORMATS.index(fmt)
    body = bytes([selector, flags]) + struct.pack("<II", width, height) + extra
    body += b"".join(struct.pack("<I", w) for w in words)
    with open(os.path.join(here, name), "wb") as f:
        f.write(body + frame)


def pattern(n):
    return bytes((7 * i + 3) & 255 for i in range(n))


for fmt in FORMATS:
    w, h = 16, 8
    frame = flat_jpeg(w, h) if fmt in ("MJPEG", "JPEG") else pattern(int(w * h * PER_PIXEL[fmt]))
    for streaming in (0, STREAMING):
        seed("%s_%s" % (fmt.lower(), "stream" if streaming else "read"), fmt, w, h,
             streaming | TWO_GRABS, frame=frame)

# The lying devices of the tests.
seed("yuyv_640x480_size16", "YUYV", 640, 480, SIZE_IMAGE, [16], pattern(16))
seed("bayer_5x54_no_rows_1byte", "SBGGR8", 5, 54, ROW_ZERO, [], pattern(1))
seed("bayer_5x54_no_rows", "SBGGR8", 5, 54, ROW_ZERO | STREAMING, [], pattern(270))
seed("yuyv_64x64_buffer10", "YUYV", 64, 64, STREAMING | BUFFER_LENGTH, [10], pattern(8192 // 4))
seed("bayer_2x2", "SRGGB8", 2, 2, 0, [], pattern(4))
seed("bayer_16x1", "SGRBG8", 16, 1, STREAMING, [], pattern(16))
seed("yuv420_odd", "YUV420", 5, 4, 0, [], pattern(30))
seed("partial_stream", "RGB24", 16, 8, STREAMING | BYTES_USED, [100], pattern(384))
seed("partial_read", "GREY", 16, 8, READ_BYTES, [100], pattern(128))
seed("padded_rows", "RGB24", 5, 3, ROW_PAD, [], pattern(3 * 19), extra=b"\x04")
seed("mjpeg_no_size", "MJPEG", 16, 8, SIZE_IMAGE, [0], flat_jpeg(16, 8))
seed("mjpeg_other_size", "MJPEG", 24, 8, STREAMING, [], flat_jpeg(16, 8))
