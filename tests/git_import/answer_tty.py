#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal and answers its yes/no question.

    answer_tty.py ANSWER COMMAND [ARGS...]

The first question (text ending in "[y/N] ") is answered with ANSWER and a line feed. Everything
the command writes to the terminal is copied to standard output; the exit status is the
command's.
"""
import os
import pty
import sys


def main():
    answer = sys.argv[1].encode()
    argv = sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    seen = b""
    answered = False
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        sys.stdout.buffer.write(chunk)
        seen += chunk
        if not answered and b"[y/N] " in seen:
            os.write(fd, answer + b"\n")
            answered = True
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
