#!/usr/bin/env bash
# The first recording of a new tree, txq and git side by side:
#   bench/record_all_vs_git.sh BUILD_DIR
# BUILD_DIR holds the built `txq` (ninja -C BUILD_DIR txq).
#
# For each size of SIZES (files; default 10^5, 10^6 with SIZES="100000 1000000") a tree of that
# many small files is written once by bench/make_tree.py. Each round copies it twice, flushes the
# copies, and times `txq init && txq record -m start --all` in one and
# `git init && git add -A && git commit` in the other, txq and git alternating within the round so
# that both see the same machine. Each command's peak resident memory is taken by GNU time
# (/usr/bin/time -v; for git the largest of its three commands). Prints each round and then the
# medians of time and of peak memory and their ratios.
# RUNS (rounds, default 5); trees go under TMPDIR.
set -euo pipefail

build=$(cd "${1:?usage: bench/record_all_vs_git.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-5}
sizes=${SIZES:-100000}
txq="$build/src/txq"
[ -x "$txq" ] || { echo "$txq is missing: ninja -C $build txq" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is missing (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/txq-recall-XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/git_env.sh"

now() { date +%s.%N; }
# timed DIR COMMAND...: the seconds the commands (each one word list, run in turn) take in DIR,
# then the largest peak resident memory among them in KiB. What they wrote is flushed after the
# time is taken, so that the next command does not pay for its write-back.
timed() {
  local dir=$1 started ended peak=0 rss
  shift
  started=$(now)
  for command in "$@"; do
    (cd "$dir" && /usr/bin/time -v -o "$work/rss.txt" sh -c "$command" >/dev/null 2>&1)
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/rss.txt")
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  ended=$(now)
  sync
  python3 -c "import sys; print('%.3f %s' % (float(sys.argv[2]) - float(sys.argv[1]), sys.argv[3]))" \
    "$started" "$ended" "$peak"
}

summary="$work/summary.txt"
: >"$summary"
for files in $sizes; do
  tree="$work/tree-$files"
  echo "writing $files files..."
  python3 "$here/make_tree.py" "$tree" "$files"
  : >"$work/times"
  for round in $(seq "$runs"); do
    rm -rf "$work/t" "$work/g"
    cp -a "$tree" "$work/t"
    cp -a "$tree" "$work/g"
    sync
    # Which goes first alternates from round to round.
    txq_run=("$txq init" "$txq record -m start --all")
    git_run=("git init -q" "git add -A" "git commit -qm start")
    if [ $((round % 2)) -eq 1 ]; then
      t=$(timed "$work/t" "${txq_run[@]}")
      g=$(timed "$work/g" "${git_run[@]}")
    else
      g=$(timed "$work/g" "${git_run[@]}")
      t=$(timed "$work/t" "${txq_run[@]}")
    fi
    [ -s "$work/t/.txq/segments/000000.txqs" ] || { echo "txq recorded nothing" >&2; exit 1; }
    read -r t_s t_kb <<<"$t"
    read -r g_s g_kb <<<"$g"
    echo "$files files, round $round: txq $t_s s ${t_kb} KiB peak, git $g_s s ${g_kb} KiB peak"
    echo "$t_s $g_s $t_kb $g_kb" >>"$work/times"
  done
  python3 - "$files" "$work/times" >>"$summary" <<'PY'
import statistics, sys
rows = [tuple(map(float, line.split())) for line in open(sys.argv[2])]
t = statistics.median(r[0] for r in rows)
g = statistics.median(r[1] for r in rows)
tm = statistics.median(r[2] for r in rows) / 1024
gm = statistics.median(r[3] for r in rows) / 1024
print("record --all of %s new files: txq %.2f s, git %.2f s (medians of %d), %.2fx; "
      "peak memory txq %.1f MiB, git %.1f MiB, %.2fx"
      % (sys.argv[1], t, g, len(rows), t / g, tm, gm, tm / gm))
PY
  rm -rf "$tree" "$work/t" "$work/g"
done
echo "== medians"
cat "$summary"
