#!/usr/bin/env python3
"""Writes random JSON values with Python's own writers, as an oracle for our compact and pretty
writers. Usage: json_oracle.py SEED COUNT

Each output line is three hex fields separated by tabs: the value as ASCII-only compact JSON (the
input to read), the compact form json.dumps(v, ensure_ascii=False, separators=(",", ":")) and the
pretty form json.dumps(v, ensure_ascii=False, indent=2).
"""
import json
import random
import sys

POOL = (
    [chr(c) for c in range(0x20)]
    + list("\"\\/ abcXYZ09{}[],:\x7f")
    + ["\u00e9", "\u00a0", "\u2028", "\u2029", "\u0301", "\uffff", "\U0001f600", "\U0010ffff"]
)


def rand_text(rng):
    return "".join(rng.choice(POOL) for _ in range(rng.randint(0, 8)))


def rand_value(rng, depth):
    kind = rng.randint(0, 8 if depth < 4 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return rng.choice([0, 1, -1, 2**63 - 1, -(2**63), 2**64 - 1, rng.randint(-10**6, 10**6)])
    if kind in (3, 4, 5):
        return rand_text(rng)
    if kind in (6, 7):
        return [rand_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    obj = {}
    for _ in range(rng.randint(0, 4)):
        obj[rand_text(rng)] = rand_value(rng, depth + 1)
    return obj


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    out = sys.stdout
    for _ in range(count):
        v = rand_value(rng, 0)
        fields = (
            json.dumps(v, separators=(",", ":")),
            json.dumps(v, ensure_ascii=False, separators=(",", ":")),
            json.dumps(v, ensure_ascii=False, indent=2),
        )
        out.write("\t".join(f.encode("utf-8").hex() for f in fields) + "\n")


if __name__ == "__main__":
    main()
