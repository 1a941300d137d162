#!/usr/bin/env bash
# `txq cat` of files whose opening costs more than a small change's, side by side with git:
#   bench/cat_vs_git.sh BUILD_DIR
# BUILD_DIR holds the built `txq` (ninja -C BUILD_DIR txq).
#
# One tree, recorded by txq and committed by git alike:
#   - a first recording of TREE_FILES small files (one change whose plaintext is tens of
#     kilobytes), then EDITS edits of a BIG_KB KiB text file, each changing EDITED_LINES lines, so
#     that the file's newest version is stored at the end of a chain of deltas; git's store is
#     packed (`git gc`), so its newest version is read through its own delta chain.
# Cases, each timed in ROUNDS interleaved rounds of RUNS runs per command (hyperfine), the ratio
# taken per round from the two medians and the median of those ratios printed:
#   cat BIG                      vs  git show HEAD:BIG
#   cat --change FIRST PATH      vs  git show FIRST:PATH  (the first recording is PATH's writer)
#   cat --change EDIT PATH       vs  git show EDIT:PATH   (a change of one file, PATH last written
#                                                          by the first recording)
# Sizes (environment): TREE_FILES (150), BIG_KB (500), EDITS (40), EDITED_LINES (20), ROUNDS (5),
# RUNS (20). Trees go under TMPDIR.
set -euo pipefail

build=$(cd "${1:?usage: bench/cat_vs_git.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tree_files=${TREE_FILES:-150}
big_kb=${BIG_KB:-500}
edits=${EDITS:-40}
edited_lines=${EDITED_LINES:-20}
rounds=${ROUNDS:-5}
runs=${RUNS:-20}
txq="$build/src/txq"
[ -x "$txq" ] || { echo "$txq is missing: ninja -C $build txq" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/txq-cat-XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/git_env.sh"
tree="$work/tree"
mkdir -p "$tree/src"
cd "$tree"
"$txq" init >/dev/null
git init -q -b master
printf '.txq/\n.txqignore\n' >>.git/info/exclude

python3 - "$tree_files" "$big_kb" <<'EOF'
import random, sys
files, big_kb = int(sys.argv[1]), int(sys.argv[2])
for i in range(files):
    with open("src/file%03d.txt" % i, "w") as f:
        f.write("file %d\n" % i + "some text of the file, line %d\n" * 4 % (1, 2, 3, 4))
random.seed(1)
lines, size = [], 0
while size < big_kb * 1024:
    line = "line %d %s" % (len(lines), "".join(random.choice("abcdefghij") for _ in range(40)))
    lines.append(line)
    size += len(line) + 1
open("big.txt", "w").write("\n".join(lines) + "\n")
EOF
first=$("$txq" record --all -m first | sed -n 's/^recorded change \(txq-[0-9a-f]*\) .*/\1/p')
git add -A && git commit -q -m first
first_commit=$(git rev-parse HEAD)

# A change of one file, so that src/file001.txt is last written by the first recording.
echo edit >>src/file000.txt
edit=$("$txq" record -m edit src/file000.txt | sed -n 's/^recorded change \(txq-[0-9a-f]*\) .*/\1/p')
git commit -q -am edit
edit_commit=$(git rev-parse HEAD)

for k in $(seq 1 "$edits"); do
  python3 - "$k" "$edited_lines" <<'EOF'
import random, sys
k, n = int(sys.argv[1]), int(sys.argv[2])
random.seed(k)
lines = open("big.txt").read().split("\n")
for _ in range(n):
    i = random.randrange(len(lines) - 1)
    lines[i] = "edited %d %d" % (k, i)
open("big.txt", "w").write("\n".join(lines))
EOF
  "$txq" record -m "edit $k" big.txt >/dev/null
  git commit -q -am "edit $k"
done
git gc -q

[ -n "$first" ] && [ -n "$edit" ] || { echo "txq record did not print its change" >&2; exit 1; }
same() { cmp -s <("$txq" "$@") <(git show "$last_git"); }
last_git=HEAD:big.txt
same cat big.txt || { echo "txq and git disagree on big.txt" >&2; exit 1; }
last_git=$first_commit:src/file001.txt
same cat --change "$first" src/file001.txt || { echo "disagree at the first change" >&2; exit 1; }
last_git=$edit_commit:src/file001.txt
same cat --change "$edit" src/file001.txt || { echo "disagree at the edit" >&2; exit 1; }

echo "chain: $(grep -c '"record_type":"content_delta"' .txq/segments/000000.txqs) delta records"
results="$work/results.tsv"
: >"$results"

# compare NAME TXQ_COMMAND GIT_COMMAND: the median over rounds of the per-round ratio of medians.
compare() {
  local name=$1 txq_cmd=$2 git_cmd=$3 r
  echo "== $name"
  : >"$work/rounds"
  for r in $(seq 1 "$rounds"); do
    hyperfine -N --style none --warmup 3 --runs "$runs" --export-json "$work/run.json" \
      -n txq "$txq_cmd" -n git "$git_cmd" >/dev/null
    python3 - "$work/run.json" >>"$work/rounds" <<'EOF'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print("%.3f %.3f %.3f" % (r["txq"] * 1e3, r["git"] * 1e3, r["txq"] / r["git"]))
EOF
  done
  python3 - "$name" "$work/rounds" >>"$results" <<'EOF'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[2])]
med = lambda k: statistics.median(r[k] for r in rows)
print("%s\t%.2f\t%.2f\t%.2f" % (sys.argv[1], med(0), med(1), med(2)))
EOF
  tail -n 1 "$results"
}

compare "cat BIG (${big_kb} KiB, $edits edits)" "$txq cat big.txt" "git show HEAD:big.txt"
compare "cat --change FIRST PATH ($tree_files files)" "$txq cat --change $first src/file001.txt" \
  "git show $first_commit:src/file001.txt"
compare "cat --change EDIT PATH" "$txq cat --change $edit src/file001.txt" \
  "git show $edit_commit:src/file001.txt"

echo
printf '%-40s %10s %10s %8s\n' case "txq ms" "git ms" txq/git
while IFS=$'\t' read -r name t g ratio; do
  printf '%-40s %10s %10s %8s\n' "$name" "$t" "$g" "$ratio"
done <"$results"
