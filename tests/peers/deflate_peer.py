#!/usr/bin/python3
"""Raw DEFLATE (no zlib or gzip wrapper) with Python's own zlib module.

Usage: deflate_peer.py deflate|inflate INPUT OUTPUT

deflate writes INPUT compressed at level 6; inflate writes INPUT inflated and exits 3 when the
stream is incomplete or 4 when bytes follow its end.
"""
import sys
import zlib

RAW = -15


def main():
    mode, src, dst = sys.argv[1:4]
    with open(src, "rb") as f:
        data = f.read()
    if mode == "deflate":
        c = zlib.compressobj(6, zlib.DEFLATED, RAW)
        out = c.compress(data) + c.flush()
    elif mode == "inflate":
        d = zlib.decompressobj(RAW)
        out = d.decompress(data) + d.flush()
        if not d.eof:
            return 3
        if d.unused_data:
            return 4
    else:
        print("unknown mode " + mode, file=sys.stderr)
        return 2
    with open(dst, "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
