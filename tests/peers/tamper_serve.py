#!/usr/bin/env python3
"""A faulty sync server for the client's checks: it runs the real server given by TXQ_REAL_SERVE
with the arguments it was started with, relays every line both ways, and spoils one kind of the
server's replies as TXQ_TAMPER says:

  hello     the hello's server_auth signs nothing the client asked for (one bit flipped)
  log_head  the signed log head returned after a push carries a forged signature
  log_index the signed log head claims another index than the one the server signed
  pack_id   every pack record lacks its id field

Everything else passes unchanged, so a client that skips the check in question goes on as if the
server were honest."""

import base64
import json
import os
import subprocess
import sys
import threading


def flip_b64(text):
    raw = bytearray(base64.b64decode(text + "=" * (-len(text) % 4)))
    raw[0] ^= 1
    return base64.b64encode(bytes(raw)).decode().rstrip("=")


def spoil(line, how):
    try:
        msg = json.loads(line)
    except ValueError:
        return line
    if not isinstance(msg, dict):
        return line
    if how == "hello" and "server_auth" in msg:
        msg["server_auth"] = flip_b64(msg["server_auth"])
    elif how == "log_head" and "entry_blake3" in msg and "signature" in msg:
        msg["signature"] = flip_b64(msg["signature"])
    elif how == "log_index" and "entry_blake3" in msg and "signature" in msg:
        msg["index"] = msg["index"] + 1
    elif how == "pack_id" and "record_type" in msg and "bytes" in msg:
        del msg["id"]
    else:
        return line
    return (json.dumps(msg, separators=(",", ":")) + "\n").encode()


def main():
    how = os.environ["TXQ_TAMPER"]
    server = subprocess.Popen([os.environ["TXQ_REAL_SERVE"]] + sys.argv[1:],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def to_server():
        try:
            for line in sys.stdin.buffer:
                server.stdin.write(line)
                server.stdin.flush()
        except BrokenPipeError:
            pass
        finally:
            try:
                server.stdin.close()
            except BrokenPipeError:
                pass

    threading.Thread(target=to_server, daemon=True).start()
    try:
        for line in server.stdout:
            sys.stdout.buffer.write(spoil(line, how))
            sys.stdout.buffer.flush()
    except BrokenPipeError:
        pass
    sys.exit(server.wait())


if __name__ == "__main__":
    main()
