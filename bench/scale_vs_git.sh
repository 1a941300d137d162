#!/usr/bin/env bash
# How txq's commands scale with the history and the tree, side by side with git:
#   bench/scale_vs_git.sh BUILD_DIR
# BUILD_DIR holds the built `txq`, `make_history` and `crypto_bench`
# (ninja -C BUILD_DIR txq make_history crypto_bench).
#
# 1. A history of one realm: change 0 puts HIST_FILES small files, every later change edits one
#    of them, each with its own message. It is recorded in-process by bench/make_history through
#    the function `txq record` itself records with, first SMALL_CHANGES changes, then on to
#    CHANGES; git gets the same versions and messages through `git fast-import`. The last ten
#    changes of each size are recorded a second later than the rest, so `log --since` that second
#    lists the newest ten. At each size, timed with hyperfine:
#      record of one edited file      vs  git commit FILE
#      show of the newest change      vs  git show
#      cat PATH                       vs  git show HEAD:PATH
#      cat --change OLD PATH          vs  git show OLD:PATH  (OLD a tenth of the way into the
#                                         smaller history, the same change at both sizes; PATH
#                                         last written HIST_FILES - 1 changes before it)
#      cat --change FIRST PATH        vs  git show FIRST:PATH (FIRST the change that put all
#                                         HIST_FILES files: one large change, opened whole)
#      log --since (the newest 10)    vs  git log -n 10
#    and at CHANGES the whole `log` vs `git log --oneline`, and the first `status` after
#    `.txq/cache` is deleted, against the figure changes x one signature check / cores (the check
#    timed by crypto_bench's Ed25519 verify).
# 2. A tree of FILES small files recorded in one change (and committed in git): record of one
#    edited file vs `git commit -a`, and the `status` right after such a record vs `git status`
#    right after such a commit.
# 3. Peak resident memory (GNU time) of recording a BIG_MB MiB file of random bytes: `txq record`
#    vs `git add && git commit`.
# The end prints one table: each case with txq's and git's mean time (or peak memory) and their
# ratio, the time each history took to build, and the cost exponents of the per-change cases:
# time at CHANGES / time at SMALL_CHANGES, with log10 of that over log10 of the size ratio (0 for
# a cost that does not grow with the history, 1 for one that grows linearly).
#
# Sizes (environment): CHANGES (default 100000), SMALL_CHANGES (default CHANGES / 10), HIST_FILES
# (100), FILES (100000), BIG_MB (1024; 0 skips the memory case), RUNS (hyperfine runs per command,
# 10), COLD_RUNS (3). A quick check: CHANGES=2000 FILES=2000 BIG_MB=64 RUNS=3.
# Stores go under TMPDIR (default /tmp); on tmpfs (TMPDIR=/dev/shm) txq's durable flushes cost
# nothing, on a disk they do (git does not flush by default). Both tools share each tree (git
# leaves `.txq` alone), and every file is made an hour old so neither distrusts a racily clean
# stamp.
set -euo pipefail

build=$(cd "${1:?usage: bench/scale_vs_git.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
changes=${CHANGES:-100000}
small_changes=${SMALL_CHANGES:-$((changes / 10))}
hist_files=${HIST_FILES:-100}
files=${FILES:-100000}
big_mb=${BIG_MB:-1024}
runs=${RUNS:-10}
cold_runs=${COLD_RUNS:-3}
txq="$build/src/txq"
make_history="$build/bench/make_history"
crypto_bench="$build/bench/crypto_bench"

for tool in "$txq" "$make_history" "$crypto_bench"; do
  [ -x "$tool" ] || {
    echo "$tool is missing: ninja -C $build txq make_history crypto_bench" >&2
    exit 1
  }
done
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/setup.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is missing (apt-get install time)" >&2; exit 1; }
if [ "$small_changes" -le "$hist_files" ] || [ "$changes" -le "$small_changes" ]; then
  echo "needs HIST_FILES < SMALL_CHANGES < CHANGES" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/txq-scale-XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/git_env.sh"
# Tab-separated: case, size (changes, or empty), txq value, git value, unit.
results="$work/results.tsv"
: >"$results"

note() {
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >>"$results"
}

# A git repository in the same directory, blind to the txq store.
git_init() {
  git -C "$1" init -q -b master
  printf '.txq/\n.txqignore\n' >>"$1/.git/info/exclude"
}

age_files() {
  find "$1" -type f -not -path '*/.txq/*' -not -path '*/.git/*' -exec touch -d '1 hour ago' {} +
}

seconds_now() {
  date +%s.%N
}

# calc EXPRESSION: the value of an arithmetic expression over decimals, to three places.
calc() {
  awk "BEGIN { printf \"%.3f\", $1 }"
}

# compare NAME SIZE DIR TXQ_COMMAND GIT_COMMAND [hyperfine options...]: times both in DIR and notes
# their means in milliseconds.
compare() {
  local name=$1 size=$2 dir=$3 txq_cmd=$4 git_cmd=$5
  shift 5
  echo "== $name${size:+ at $size changes}"
  (cd "$dir" && hyperfine --style basic --export-json "$work/run.json" "$@" \
    -n txq "$txq_cmd" -n git "$git_cmd")
  python3 - "$work/run.json" >"$work/means" <<'EOF'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print("%.3f %.3f" % (r["txq"] * 1e3, r["git"] * 1e3))
EOF
  local txq_ms git_ms
  read -r txq_ms git_ms <"$work/means"
  note "$name" "$size" "$txq_ms" "$git_ms" ms
}

# ---- 1. the history ---------------------------------------------------------------------------
hist="$work/history"
mkdir -p "$hist"
(cd "$hist" && "$txq" init >/dev/null)
git_init "$hist"

# A large malloc pad: fast-import grows its heap in small steps, and where moving the break is
# slow that alone can take minutes at 10^5 commits (it only builds the fixture).
git_fast_import() {
  GLIBC_TUNABLES=glibc.malloc.top_pad=536870912:glibc.malloc.trim_threshold=1073741824 \
    git -C "$hist" fast-import --quiet --export-marks="$work/marks"
}

# git_stream FROM TO: the fast-import stream of git's commits for changes FROM..TO-1, the same
# versions and messages as make_history's, with commit i marked i + 1.
git_stream() {
  python3 "$(dirname "$0")/git_history_stream.py" "$1" "$2" "$hist_files" >"$work/stream"
}

hist_path() {
  printf 'hist/f%03d.txt' "$1"
}

# grow FROM TO: both histories on to TO changes; sets since and newest, and on the first call old,
# old_path and old_commit (a change a tenth of the way into that history).
old="" old_index=0 old_path="" old_commit="" first="" first_commit=""
grow() {
  local from=$1 to=$2 started txq_s git_s
  echo "building changes $from..$((to - 1)) through the recording function..."
  "$make_history" "$hist" "$from" "$to" "$hist_files" >"$work/made"
  cat "$work/made"
  txq_s=$(sed -n 's/^seconds=//p' "$work/made")
  since=$(sed -n 's/^since=//p' "$work/made")
  newest=$(sed -n 's/^newest=//p' "$work/made")
  # The old change is taken from the first history and kept at every size, so its cost compares.
  if [ -z "$old" ]; then
    old_index=$((to / 10))
    old=$(sed -n "s/^change\\.$old_index=//p" "$work/made")
    old_path=$(hist_path $(((old_index + 1) % hist_files)))
  fi
  git_stream "$from" "$to"
  started=$(seconds_now)
  git_fast_import <"$work/stream"
  git_s=$(calc "$(seconds_now) - $started")
  rm "$work/stream"
  [ -n "$old_commit" ] || old_commit=$(sed -n "s/^:$((old_index + 1)) //p" "$work/marks")
  [ -n "$first" ] || first=$(sed -n 's/^change\.0=//p' "$work/made")
  [ -n "$first_commit" ] || first_commit=$(sed -n 's/^:1 //p' "$work/marks")
  git -C "$hist" reset -q --hard
  age_files "$hist"
  note "build: changes $from..$((to - 1)) (txq in-process)" "" \
    "$(calc "$txq_s * 1000")" "$(calc "$git_s * 1000")" ms
  if [ -z "$since" ] || [ -z "$newest" ] || [ -z "$old" ] || [ -z "$old_commit" ]; then
    echo "the history builders did not report every id" >&2
    exit 1
  fi
}

# The per-change cases at the current size. The read-only ones come first: recording moves the
# newest change on.
per_change_cases() {
  local size=$1
  # Both stores must hold the same history and the tree its newest versions, or the comparison
  # means nothing.
  local txq_status
  txq_status=$(cd "$hist" && "$txq" status)
  if [ -n "$(git -C "$hist" status --porcelain)" ] || grep -q ' hist/' <<<"$txq_status"; then
    echo "the working tree is not the newest version of the history" >&2
    exit 1
  fi
  # The same bytes for a path now and as of an old change.
  if ! cmp -s <(cd "$hist" && "$txq" cat "$old_path") <(git -C "$hist" show "HEAD:$old_path") ||
    ! cmp -s <(cd "$hist" && "$txq" cat --change "$old" "$old_path") \
      <(git -C "$hist" show "$old_commit:$old_path"); then
    echo "txq and git disagree on $old_path" >&2
    exit 1
  fi
  compare "show (newest change)" "$size" "$hist" "$txq show $newest" "git show HEAD" --warmup 2 \
    --runs "$runs"
  compare "cat PATH" "$size" "$hist" "$txq cat $(hist_path 1)" "git show HEAD:$(hist_path 1)" \
    --warmup 2 --runs "$runs"
  compare "cat --change OLD PATH" "$size" "$hist" "$txq cat --change $old $old_path" \
    "git show $old_commit:$old_path" --warmup 2 --runs "$runs"
  compare "cat --change FIRST PATH" "$size" "$hist" "$txq cat --change $first $(hist_path 1)" \
    "git show $first_commit:$(hist_path 1)" --warmup 2 --runs "$runs"
  compare "log --since (newest 10)" "$size" "$hist" "$txq log --since $since" "git log -n 10" \
    --warmup 2 --runs "$runs"
  local edited
  edited=$(hist_path 0)
  compare "record one edited file" "$size" "$hist" "$txq record -m edit $edited" \
    "git commit -q -m edit $edited" --warmup 1 --runs "$runs" \
    --prepare "date +%s%N >>$edited" --prepare "date +%s%N >>$edited"
}

# What starting a process costs each tool, under every case below.
compare "start-up: txq --help vs git --version" "" "$work" "$txq --help" "git --version" \
  --warmup 3 --runs "$runs"

grow 0 "$small_changes"
per_change_cases "$small_changes"
grow "$small_changes" "$changes"
per_change_cases "$changes"

# The first status after the caches are deleted, against what verifying every change's
# signature costs on all cores.
compare "status, caches warm" "$changes" "$hist" "$txq status" "git status" --warmup 1 \
  --runs "$cold_runs"
# The whole log opens every change; a signature is checked again only where the realm's summary
# has not taken the change in (after the history was built, none).
compare "log, whole" "$changes" "$hist" "$txq log" "git log --oneline" --warmup 1 \
  --runs "$cold_runs"
echo "== first status after deleting .txq/cache at $changes changes"
(cd "$hist" && hyperfine --style basic --export-json "$work/run.json" --runs "$cold_runs" \
  --prepare 'rm -rf .txq/cache' -n txq "$txq status")
cold_ms=$(python3 -c 'import json, sys; print("%.3f" % (json.load(open(sys.argv[1]))["results"][0]["mean"] * 1e3))' "$work/run.json")
"$crypto_bench" --benchmark_filter='BM_Ed25519Verify$|BM_OpenChange/1$' \
  --benchmark_format=json >"$work/crypto.json"
read -r verify_ns open_ns < <(python3 - "$work/crypto.json" <<'EOF'
import json, sys
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
r = {b["name"]: b["real_time"] * scale[b["time_unit"]]
     for b in json.load(open(sys.argv[1]))["benchmarks"]}
print(r["BM_Ed25519Verify"], r["BM_OpenChange/1"])
EOF
)
cores=$(nproc)
# The builder's changes and those the two record cases added (with their warm-up runs).
total_changes=$((changes + 2 * (runs + 1)))
figure_ms=$(calc "$total_changes * $verify_ns / $cores / 1000000")
open_figure_ms=$(calc "$total_changes * $open_ns / $cores / 1000000")
note "status, cache deleted, vs changes x verify / cores" "$changes" "$cold_ms" "$figure_ms" ms
note "status, cache deleted, vs changes x open / cores" "$changes" "$cold_ms" "$open_figure_ms" ms
echo "one signature check: $verify_ns ns, one change opened: $open_ns ns, $cores cores"
rm -rf "$hist"

# ---- 2. the large tree ------------------------------------------------------------------------
tree="$work/tree"
echo "writing $files files..."
python3 "$here/make_tree.py" "$tree" "$files"
git_init "$tree"
started=$(seconds_now)
(cd "$tree" && "$txq" init >/dev/null && "$txq" record -m start --all >/dev/null)
txq_s=$(calc "$(seconds_now) - $started")
started=$(seconds_now)
(cd "$tree" && git add -A && git commit -qm start)
git_s=$(calc "$(seconds_now) - $started")
note "record --all of $files new files" "" "$(calc "$txq_s * 1000")" \
  "$(calc "$git_s * 1000")" ms
age_files "$tree"
edited="src/d0/m0/file7.txt"
compare "$files-file tree: record one edited file" "" "$tree" "$txq record -m edit $edited" \
  "git commit -qam edit" --warmup 1 --runs "$runs" \
  --prepare "date +%s%N >>$edited" --prepare "date +%s%N >>$edited"
compare "$files-file tree: status right after it" "" "$tree" "$txq status" "git status" \
  --warmup 1 --runs "$runs" \
  --prepare "date +%s%N >>$edited && $txq record -m edit $edited >/dev/null" \
  --prepare "date +%s%N >>$edited && git commit -qam edit"
rm -rf "$tree"

# ---- 3. peak memory of a large file -----------------------------------------------------------
# peak COMMAND: the largest resident set of COMMAND and its children in KiB, and its wall time in
# milliseconds.
peak() {
  /usr/bin/time -f '%M %e' -o "$work/time.txt" sh -c "$1" >/dev/null
  awk '{ printf "%s %.0f\n", $1, $2 * 1000 }' "$work/time.txt"
}
if [ "$big_mb" -gt 0 ]; then
  big="$work/big"
  mkdir -p "$big"
  head -c "$((big_mb << 20))" /dev/urandom >"$big/big.bin"
  (cd "$big" && "$txq" init >/dev/null)
  git_init "$big"
  echo "== recording a $big_mb MiB file"
  read -r txq_kb txq_ms < <(cd "$big" && peak "$txq record -m big big.bin")
  read -r git_kb git_ms < <(cd "$big" && peak "git add big.bin && git commit -qm big")
  note "record of a $big_mb MiB random file: peak memory" "" \
    "$(calc "$txq_kb / 1024")" "$(calc "$git_kb / 1024")" MiB
  note "record of a $big_mb MiB random file: time" "" "$txq_ms" "$git_ms" ms
  rm -rf "$big"
fi

# ---- the table --------------------------------------------------------------------------------
echo
python3 - "$results" "$small_changes" "$changes" <<'EOF'
import math, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
small, large = sys.argv[2], sys.argv[3]
def fmt(v, unit):
    return "%10.1f %-3s" % (float(v), unit)
print("%-66s %14s %14s %8s" % ("case", "txq", "git", "txq/git"))
for name, size, t, g, unit in rows:
    label = name + (" @ %s changes" % size if size else "")
    ratio = float(t) / float(g) if float(g) > 0 else float("nan")
    print("%-66s %14s %14s %7.2fx" % (label, fmt(t, unit), fmt(g, unit), ratio))
by = {(name, size): (float(t), float(g)) for name, size, t, g, _ in rows}
span = math.log10(int(large) / int(small))
print()
print("cost exponents, %s -> %s changes: time ratio (log10 ratio / log10 size ratio)" %
      (small, large))
print("%-66s %22s %22s" % ("case", "txq", "git"))
for name, size, *_ in rows:
    if size != small or (name, large) not in by:
        continue
    (ts, gs), (tl, gl) = by[(name, small)], by[(name, large)]
    def exp(a, b):
        return "%6.2fx (%5.2f)" % (b / a, math.log10(b / a) / span)
    print("%-66s %22s %22s" % (name, exp(ts, tl), exp(gs, gl)))
EOF
