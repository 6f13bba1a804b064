#!/usr/bin/env python3
"""Writes the seed corpus of the scanner conversion target. The input is a script the target's
source manager reads piece by piece, so the seeds are byte strings of a few lengths (fixed random
draws), enough for the fuzzer to start from transfers of several strips."""
import os
import random

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
draw = random.Random(20261216)
for length in (16, 64, 256, 1024, 4096):
    with open(os.path.join(here, "script_%d" % length), "wb") as f:
        f.write(bytes(draw.randrange(256) for _ in range(length)))
