#!/usr/bin/env bash
# Whole commands of txq against git on the same files, timed by hyperfine:
#   bench/commands_vs_git.sh BUILD_DIR [RUNS]
#   - `txq status` vs `git status` on 10,000 and 100,000 small files, clean and with 100 edits;
#   - `txq record --all` vs `git add -A && git commit` of 10,000 new small files;
#   - `txq log` vs `git log` on 10,000 changes of one file, the whole log and the newest changes
#     (`--since` the last few).
# Each tree holds both stores (git is told to leave `.txq` and `.txqignore` alone), so both tools
# see exactly the same files. Every file is made an hour old so that neither tool distrusts a
# racily clean stamp. Trees go under TMPDIR (default /tmp); on tmpfs (TMPDIR=/dev/shm) the
# durable flushes of txq cost nothing, on a disk they do (git does not flush by default).
# Set SIZES="1000 5000" (status tree sizes), RECORD_FILES and LOG_CHANGES for a quicker run.
# Prints hyperfine's summary per comparison and a table of the mean times and ratios at the end.
# How the per-change commands scale with 10^4..10^5 changes, a 10^5-file tree and a 1 GiB file:
# bench/scale_vs_git.sh.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
runs=${2:-10}
sizes=${SIZES:-"10000 100000"}
record_files=${RECORD_FILES:-10000}
log_changes=${LOG_CHANGES:-10000}
txq="$build/src/txq"
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/setup.sh)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/txq-vs-git-XXXXXX")
trap 'rm -rf "$work"' EXIT
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
export TXQ_DEVICE_AUTOENROLL=0 NO_COLOR=1
# No automatic gc or maintenance in git's timed runs: a detached one would also still be writing
# into .git when the tree is removed.
export GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=gc.auto GIT_CONFIG_VALUE_0=0
export GIT_CONFIG_KEY_1=maintenance.auto GIT_CONFIG_VALUE_1=false
results="$work/results.txt"
: >"$results"

# make_tree DIR N: N small files in directories of 100 files, 10 such directories per parent.
make_tree() {
  python3 - "$1" "$2" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "src", "d%d" % (i // 1000), "m%d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%d.txt" % i), "w") as f:
        f.write("content of file %d\n" % i)
EOF
}

# A git repository in the same directory, blind to the txq store.
git_init() {
  git -C "$1" init -q
  printf '.txq/\n.txqignore\n' >>"$1/.git/info/exclude"
}

age_files() {
  find "$1" -type f -not -path '*/.txq/*' -not -path '*/.git/*' -exec touch -d '1 hour ago' {} +
}

# compare NAME DIR TXQ_COMMAND GIT_COMMAND [hyperfine options...]: runs both in DIR and notes
# the means.
compare() {
  local name=$1 dir=$2 txq_cmd=$3 git_cmd=$4
  shift 4
  echo "== $name"
  (cd "$dir" && hyperfine --style basic --runs "$runs" --export-json "$work/run.json" "$@" \
    -n txq "$txq_cmd" -n git "$git_cmd")
  python3 - "$work/run.json" "$name" >>"$results" <<'EOF'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print("%-40s %9.1f ms %9.1f ms %6.2fx" % (sys.argv[2], r["txq"] * 1e3, r["git"] * 1e3,
                                       r["txq"] / r["git"]))
EOF
}

# ---- status -----------------------------------------------------------------------------------
for n in $sizes; do
  dir="$work/status-$n"
  make_tree "$dir" "$n"
  (cd "$dir" && "$txq" init >/dev/null && "$txq" record -m start --all >/dev/null)
  git_init "$dir"
  (cd "$dir" && git add -A && git commit -qm start)
  age_files "$dir"
  compare "status, $n files, clean" "$dir" "$txq status" "git status" --warmup 2
  # 100 edits spread over the tree, aged like the rest.
  find "$dir/src" -name '*.txt' | sort | awk -v n="$n" 'NR % int(n / 100) == 0' | head -100 |
    while read -r f; do echo edited >>"$f"; touch -d '1 hour ago' "$f"; done
  compare "status, $n files, 100 edited" "$dir" "$txq status" "git status" --warmup 2
  rm -rf "$dir"
done

# ---- record -----------------------------------------------------------------------------------
dir="$work/record"
make_tree "$dir" "$record_files"
(cd "$dir" && "$txq" init >/dev/null && rm -rf .txq)
age_files "$dir"
compare "record, $record_files new files" "$dir" \
  "$txq record -m start --all" "git add -A && git commit -qm start" \
  --prepare "rm -rf .txq .git && $txq init >/dev/null && git init -q && printf '.txq/\\n.txqignore\\n' >>.git/info/exclude"
rm -rf "$dir"

# ---- log --------------------------------------------------------------------------------------
dir="$work/log"
mkdir -p "$dir"
(cd "$dir" && "$txq" init >/dev/null)
git_init "$dir"
echo "building $log_changes changes in each store..."
since=""
for i in $(seq "$log_changes"); do
  # The last ten changes are recorded in a later second than the others.
  if [ "$i" -eq $((log_changes - 9)) ]; then sleep 1; since=$(date +%s); fi
  echo "version $i" >"$dir/file.txt"
  (cd "$dir" && "$txq" record -m "change $i" file.txt >/dev/null)
done
# git's history of the same versions, written in one go.
python3 - "$log_changes" <<'EOF' | (cd "$dir" && git fast-import --quiet)
import sys, time
n, now = int(sys.argv[1]), int(time.time())
for i in range(1, n + 1):
    data = "version %d\n" % i
    msg = "change %d" % i
    sys.stdout.write("commit refs/heads/master\n")
    sys.stdout.write("committer bench <bench@example.invalid> %d +0000\n" % (now - n + i))
    sys.stdout.write("data %d\n%s\n" % (len(msg), msg))
    sys.stdout.write("M 644 inline file.txt\ndata %d\n%s\n" % (len(data), data))
EOF
(cd "$dir" && git reset -q --hard)
compare "log, $log_changes changes, whole" "$dir" "$txq log" "git log --oneline" --warmup 2
compare "log, $log_changes changes, newest 10" "$dir" \
  "$txq log --since $since" "git log --oneline -n 10" --warmup 2

echo
printf '%-40s %12s %12s %7s\n' "comparison" "txq mean" "git mean" "ratio"
cat "$results"
