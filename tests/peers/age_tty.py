#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal and answers its passphrase prompts.

age reads passphrases only from the terminal, so the passphrase tests drive it through a pty:
    age_tty.py PASSPHRASE COMMAND [ARGS...]
Every prompt that mentions a passphrase is answered with PASSPHRASE. The exit status is the
command's; its terminal output goes to standard error.
"""
import os
import pty
import sys


def main():
    passphrase = sys.argv[1].encode()
    argv = sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    seen = b""
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        sys.stderr.buffer.write(chunk)
        seen += chunk
        # Answer each prompt once: a prompt ends with ":" (and a space) after "passphrase".
        while b"passphrase" in seen.lower() and b":" in seen[seen.lower().index(b"passphrase"):]:
            os.write(fd, passphrase + b"\n")
            start = seen.lower().index(b"passphrase")
            seen = seen[start + seen[start:].index(b":") + 1:]
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
