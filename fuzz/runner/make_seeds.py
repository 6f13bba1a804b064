#!/usr/bin/env python3
"""Writes the runner target's seeds of long shapes (the hand-written seeds beside them stay as they
are): chains of one operator, of subscripts and of tags, a statement over many continuation lines,
a routine calling itself through code nested to the syntax's limit, and explicit formats. The
chains are long enough to overflow the sanitizer build's stack if they took a frame per link, and
no longer, since each run of them takes a good part of a second there."""
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)

nested = "f(n - 1)"
for _ in range(250):
    nested = "1 && 1 and 1 eq 1 + 1 * 1 ^ (" + nested + ")"

seeds = {
    "long_operator_chain": "x = [1]" + "+1" * 8000 + "\nhelp, x\n",
    "long_logical_chain": "print, 1" + " && 1" * 1500 + " || 0" * 1500 + "\n",
    "long_subscript_chain": "a = [7]\nprint, a" + "[0]" * 4000 + "\n",
    "long_tag_chain": "a = 1\nprint, a" + ".b" * 10000 + "\n",
    "long_continuation": "x = 0L $\n" + "  + 1 $\n" * 10000 + "\nprint, x\n",
    "recursion_through_nesting": "function f, n\n  if n le 0 then return, 0\n  return, " + nested
    + "\nend\nprint, f(140)\n",
    "formats": "print, string(42, format='(I5.5)'), string(-42, format='(I05)')\n"
    "print, 42, 7, format='(I5.5, 1X, I05, \" done\")'\n"
    "print, [1.5, -2.25], 'ab', format='(2F07.2, A5)'\n"
    "print, string(3, format='(A3)'), string(5, 6, format='(I2, 3X)')\n"
    "print, format='(\"text \"\"only\"\"\")'\n",
}
for name, text in seeds.items():
    with open(os.path.join(here, name), "w") as f:
        f.write(text)
