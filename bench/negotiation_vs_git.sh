#!/usr/bin/env bash
# What a push of one change and a fetch of a few new changes cost as the realm grows, txq and git
# side by side, with the bytes each side of the session sends:
#   bench/negotiation_vs_git.sh BUILD_DIR
# BUILD_DIR holds the built `txq`, `txq-serve` and `make_history`
# (ninja -C BUILD_DIR txq txq-serve make_history).
#
# One history is built in steps by bench/make_history (change 0 puts HIST_FILES small files, every
# later change edits one, so a change is two records) and fed to git as the same versions through
# `git fast-import`. At each size of SIZES (records in the realm; default 10^4 and 10^5) it is
# pushed to a local server root and to a bare repository, and then, txq's and git's commands in
# one hyperfine run each:
#   one change pushed: `txq push` vs `git push` of one new commit;
#   fetch of FETCH_NEW new changes: `txq fetch` vs `git fetch` in clones made before the changes
#     (copied back before each run).
# Apart from the timed runs, one run of each goes through bench/count_pipe.py between the client
# and the server it starts (txq-serve; git-receive-pack or git-upload-pack) to count the bytes
# each side sends. The end prints one table: medians, their ratio, and the bytes.
# RUNS (hyperfine runs, default 10); SCALE divides every size; trees go under TMPDIR.
set -euo pipefail

build=$(cd "${1:?usage: bench/negotiation_vs_git.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scale=${SCALE:-1}
runs=${RUNS:-10}
hist_files=${HIST_FILES:-100}
fetch_new=${FETCH_NEW:-100}
sizes=${SIZES:-"$((10000 / scale)) $((100000 / scale))"}
txq="$build/src/txq"
serve="$build/src/txq-serve"
make_history="$build/bench/make_history"
for tool in "$txq" "$serve" "$make_history"; do
  [ -x "$tool" ] || { echo "$tool is missing: ninja -C $build txq txq-serve make_history" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/txq-nego-XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/git_env.sh"
export TXQ_SERVE_BIN="$serve"

results="$work/results.tsv"
: >"$results"
counts="$work/counts"
printf '#!/bin/sh\nexec python3 "%s" "%s" "%s" "$@"\n' "$here/count_pipe.py" "$counts" "$serve" \
  >"$work/count-serve"
printf '#!/bin/sh\nexec python3 "%s" "%s" "$@"\n' "$here/count_pipe.py" "$counts" >"$work/count-git"
chmod +x "$work/count-serve" "$work/count-git"

root="$work/server"
mkdir -p "$root"
echo '{"open":true}' >"$root/authz.json"
echo '{"unlimited":true}' >"$root/quota.json"
server_url="local://$root"

hist="$work/history"
mkdir -p "$hist"
(cd "$hist" && "$txq" init >/dev/null)
git -C "$hist" init -q -b master
printf '.txq/\n.txqignore\n' >>"$hist/.git/info/exclude"
git init -q --bare -b master "$work/remote.git"
git -C "$hist" remote add origin "$work/remote.git"
(cd "$hist" && "$txq" remote add origin "$server_url" >/dev/null)

# The git side of make_history's changes START..END-1, as a fast-import stream.
git_stream() {
  python3 "$here/git_history_stream.py" "$1" "$2" "$hist_files" >"$work/stream"
}

# grow N: make_history's changes on to the N-th in both histories, each pushed to its remote.
# `made` counts make_history's changes, `built` every change (the pushed ones in between too).
made=0 built=0
grow() {
  local n=$1
  echo "building $n changes..."
  "$make_history" "$hist" "$made" "$((made + n))" "$hist_files" >/dev/null
  git_stream "$made" "$((made + n))"
  git -C "$hist" fast-import --quiet --force <"$work/stream"
  rm "$work/stream"
  git -C "$hist" reset -q --hard
  (cd "$hist" && "$txq" push >/dev/null)
  git -C "$hist" push -q -f origin master
  made=$((made + n))
  built=$((built + n))
}

# compare NAME SIZE DIR TXQ GIT [hyperfine options]: both in one hyperfine run; their medians
# in milliseconds go to txq_ms and git_ms.
compare() {
  local name=$1 size=$2 dir=$3 txq_cmd=$4 git_cmd=$5
  shift 5
  echo "== $name at $size records"
  (cd "$dir" && hyperfine --style basic --export-json "$work/run.json" "$@" \
    -n txq "$txq_cmd" -n git "$git_cmd")
  read -r txq_ms git_ms < <(python3 -c '
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print("%.3f %.3f" % (r["txq"] * 1e3, r["git"] * 1e3))' "$work/run.json")
}

# counted COMMAND...: runs it once; prints the bytes its servers were sent and sent back.
counted() {
  : >"$counts"
  "$@" >/dev/null
  awk '{ up += $1; down += $2 } END { printf "%d %d\n", up, down }' "$counts"
}

note() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"
}

repo_id=""
for size in $sizes; do
  want=$((size / 2 - built))
  [ "$want" -le 0 ] || grow "$want"
  [ -n "$repo_id" ] || repo_id=$(cd "$hist" && "$txq" --json info |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["repo_id"])')

  # One change pushed, a new one recorded before each run.
  edited="hist/f001.txt"
  compare "one change pushed" "$size" "$hist" "$txq push" "git push -q origin master" \
    --warmup 1 --runs "$runs" \
    --prepare "date +%s%N >>$edited && $txq record -m one $edited >/dev/null" \
    --prepare "date +%s%N >>$edited && git commit -qm one $edited"
  date +%s%N >>"$hist/$edited"
  (cd "$hist" && "$txq" record -m one "$edited" >/dev/null)
  git -C "$hist" commit -qm one "$edited"
  read -r tu td < <(cd "$hist" && TXQ_SERVE_BIN="$work/count-serve" counted "$txq" push)
  read -r gu gd < <(counted git -C "$hist" push -q \
    --receive-pack="$work/count-git git-receive-pack" origin master)
  note "one change pushed" "$size" "$txq_ms" "$git_ms" "$tu" "$td" "$gu" "$gd"
  built=$((built + runs + 2))

  # Clones made now, then FETCH_NEW changes on the remotes.
  rm -rf "$work/b" "$work/gb" "$work/b.0" "$work/gb.0"
  (cd "$work" && "$txq" clone "$server_url/$repo_id" b >/dev/null)
  git clone -q --no-local "$work/remote.git" "$work/gb"
  cp -a "$work/b" "$work/b.0"
  cp -a "$work/gb" "$work/gb.0"
  grow "$fetch_new"
  # The copies are flushed before each run: otherwise the fetch's one flush of the record log
  # would write the whole copied log, a cost of the preparation, not of the fetch.
  compare "fetch of $fetch_new changes" "$size" "$work" "sh -c 'cd b && $txq fetch'" \
    "git -C gb fetch -q" --runs "$runs" \
    --prepare "rm -rf b gb && cp -a b.0 b && cp -a gb.0 gb && sync"
  rm -rf "$work/b" "$work/gb"
  cp -a "$work/b.0" "$work/b"
  cp -a "$work/gb.0" "$work/gb"
  read -r tu td < <(cd "$work/b" && TXQ_SERVE_BIN="$work/count-serve" counted "$txq" fetch)
  read -r gu gd < <(counted git -C "$work/gb" fetch -q \
    --upload-pack="$work/count-git git-upload-pack")
  note "fetch of $fetch_new changes" "$size" "$txq_ms" "$git_ms" "$tu" "$td" "$gu" "$gd"
done

echo
printf '%-24s %9s %10s %10s %8s %12s %12s %12s %12s\n' case records "txq ms" "git ms" txq/git \
  "txq sent" "txq got" "git sent" "git got"
while IFS=$'\t' read -r name size t g tu td gu gd; do
  printf '%-24s %9s %10.1f %10.1f %8.2f %12s %12s %12s %12s\n' "$name" "$size" "$t" "$g" \
    "$(awk "BEGIN { print $t / $g }")" "$tu" "$td" "$gu" "$gd"
done <"$results"
echo "(medians of the timed runs; bytes the client sent to its server and got back, one run each)"
