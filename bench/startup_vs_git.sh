#!/usr/bin/env bash
# The start-up cost of the client against git's, on one small repository holding both stores:
#   bench/startup_vs_git.sh BUILD_DIR [ROUNDS]
#   - `txq --help` vs `git --version`: loading, the command tree, and output only;
#   - `txq info` vs `git rev-parse HEAD`: the first store read after start-up;
#   - `txq status` vs `git status` on 20 small files, clean.
# (txq has no --version: --help is its cheapest command.)
# Instructions are counted by callgrind (one run each, after a warm-up run that writes any
# cache): exact and undisturbed by the other load of a shared machine. Wall times are medians of
# ROUNDS interleaved rounds (default 200), each round running txq's command and git's one after
# the other, so that a change of the machine's load falls on both alike.
# Prints one table: instructions and median wall time of each tool, and txq's ratio to git.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
rounds=${2:-200}
txq="$build/src/txq"
[[ -x "$txq" ]] || { echo "no txq program at $txq: build the txq target first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/setup.sh)" >&2; exit 1; }
# shellcheck source=bench/git_env.sh
source "$(dirname "$0")/git_env.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/txq-startup-XXXXXX")
trap 'rm -rf "$work"' EXIT

repo="$work/repo"
mkdir -p "$repo/sub"
for i in $(seq 1 20); do echo "line $i" >"$repo/f$i.txt"; done
echo x >"$repo/sub/a.c"
(cd "$repo" && "$txq" init --no-git >/dev/null && "$txq" record -m start --all >/dev/null)
git -C "$repo" init -q
printf '.txq/\n.txqignore\n' >>"$repo/.git/info/exclude"
git -C "$repo" add -A && git -C "$repo" commit -qm start

python3 - "$repo" "$rounds" "$txq" <<'EOF'
import os, re, statistics, subprocess, sys, time

repo, rounds, txq = sys.argv[1], int(sys.argv[2]), sys.argv[3]
pairs = [
    ("help/version", [txq, "--help"], ["git", "--version"]),
    ("info/rev-parse HEAD", [txq, "info"], ["git", "rev-parse", "HEAD"]),
    ("status/status", [txq, "status"], ["git", "status"]),
]

def run(cmd):
    done = subprocess.run(cmd, cwd=repo, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit("%s failed with status %d: %s" % (" ".join(cmd), done.returncode,
                                                    done.stderr.decode(errors="replace")))

def instructions(cmd):
    run(cmd)  # warm-up: caches a first run writes are not start-up
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd,
                          cwd=repo, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    found = re.search(rb"Collected : (\d+)", done.stderr)
    if done.returncode != 0 or not found:
        sys.exit("callgrind could not count %s: %s" % (" ".join(cmd),
                                                        done.stderr.decode(errors="replace")))
    return int(found.group(1))

def wall(a, b):
    times = ([], [])
    for _ in range(rounds):
        for k, cmd in enumerate((a, b)):
            start = time.perf_counter()
            run(cmd)
            times[k].append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])

print("%-22s %12s %12s %6s   %9s %9s %6s" % ("txq/git", "txq Ir", "git Ir", "ratio",
                                             "txq ms", "git ms", "ratio"))
for name, a, b in pairs:
    ia, ib = instructions(a), instructions(b)
    wa, wb = wall(a, b)
    print("%-22s %12d %12d %5.2fx   %9.2f %9.2f %5.2fx" % (name, ia, ib, ia / ib, wa * 1e3,
                                                          wb * 1e3, wa / wb))
EOF
