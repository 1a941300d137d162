#!/usr/bin/env python3
"""Writes a tree of N small files: make_tree.py ROOT N

The files go under src/dN/mN/ (a thousand to a directory of the first level, a hundred to one of
the second), each holding one line that names it, as a source tree of many small files."""
import os
import sys

root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "src", "d%d" % (i // 1000), "m%d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%d.txt" % i), "w") as f:
        f.write("content of file %d\n" % i)
