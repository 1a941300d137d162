#!/usr/bin/python3
"""The git fast-import stream of bench/make_history's changes FROM..TO-1 (the same file versions
and messages), with commit i marked i + 1:  git_history_stream.py FROM TO FILES"""
import sys
import time

start, end, files = (int(a) for a in sys.argv[1:4])
now = int(time.time())
out = sys.stdout
for i in range(start, end):
    msg = "change %d" % i
    out.write("commit refs/heads/master\nmark :%d\n" % (i + 1))
    out.write("committer bench <bench@example.invalid> %d +0000\n" % (now - end + i))
    out.write("data %d\n%s\n" % (len(msg), msg))
    if i == start and start > 0:
        out.write("from refs/heads/master^0\n")
    for f in (range(files) if i == 0 else [i % files]):
        data = "file %d version %d\n" % (f, i)
        out.write("M 644 inline hist/f%03d.txt\ndata %d\n%s" % (f, len(data), data))
    out.write("\n")
