#!/usr/bin/env python3
"""Runs a command with its standard input and output relayed through this process, counting the
bytes each way; at the end appends "SENT_TO_COMMAND RECEIVED_FROM_COMMAND" as one line to OUTFILE.

  count_pipe.py OUTFILE COMMAND [ARGS...]

The benches put it between a client and the server it starts (txq-serve, git-receive-pack,
git-upload-pack) to learn how many bytes each side sends."""
import os
import subprocess
import sys
import threading


def relay(src, dst, counter, close):
    try:
        while True:
            chunk = os.read(src, 1 << 16)
            if not chunk:
                break
            counter[0] += len(chunk)
            os.write(dst, chunk)
    except (BrokenPipeError, OSError):
        pass
    if close:
        try:
            os.close(dst)
        except OSError:
            pass


def main():
    out_file, command = sys.argv[1], sys.argv[2:]
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    up, down = [0], [0]
    to_child = threading.Thread(
        target=relay, args=(0, child.stdin.fileno(), up, True), daemon=True)
    to_child.start()
    relay(child.stdout.fileno(), 1, down, False)
    rc = child.wait()
    with open(out_file, "a") as f:
        f.write("%d %d\n" % (up[0], down[0]))
    sys.exit(rc)


if __name__ == "__main__":
    main()
