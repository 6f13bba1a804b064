#!/usr/bin/env python3
"""Writes the seed corpus of the gunzip_file target: the gunzip_memory seeds without the flags only
that target knows."""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
subprocess.check_call([sys.executable, os.path.join(here, "..", "gunzip_memory", "make_seeds.py"),
                       here, "--file"])
