#!/usr/bin/env bash
# The bytes a clone and a fetch of FETCH_NEW changes receive, txq and git side by side, and the
# same for txq's frame form of packs (what a peer that does not announce "pack-stream-v1" gets):
#   bench/wire_bytes_vs_git.sh BUILD_DIR
# BUILD_DIR holds the built `txq`, `txq-serve` and `make_history`
# (ninja -C BUILD_DIR txq txq-serve make_history).
#
# One history is built in steps by bench/make_history (change 0 puts HIST_FILES small files,
# every later change edits one, so a change is two records: its content and itself) and fed to
# git as the same versions through `git fast-import`. At each size of SIZES (changes; default
# 10^4 and 10^5) it is pushed to a local server root and to a bare repository; then once each,
# through bench/count_pipe.py between the client and the server it starts (txq-serve,
# git-upload-pack): a clone (`txq clone`, `git clone --no-local`), and a fetch of FETCH_NEW new
# changes into a clone made before them. The frame form is had by a wrapper that takes the
# capability out of the client's hello on its way to the server. Bytes do not vary from run to
# run, so each is counted once. The end prints one table: the bytes received per case, per
# change, and the ratios to git's. docs/wire-floor.md sets them beside the floor.
# SCALE divides every size; trees go under TMPDIR.
set -euo pipefail

build=$(cd "${1:?usage: bench/wire_bytes_vs_git.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scale=${SCALE:-1}
hist_files=${HIST_FILES:-100}
fetch_new=${FETCH_NEW:-100}
sizes=${SIZES:-"$((10000 / scale)) $((100000 / scale))"}
txq="$build/src/txq"
serve="$build/src/txq-serve"
make_history="$build/bench/make_history"
for tool in "$txq" "$serve" "$make_history"; do
  [ -x "$tool" ] || { echo "$tool is missing: ninja -C $build txq txq-serve make_history" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/txq-wire-XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/git_env.sh"
export TXQ_SERVE_BIN="$serve"

results="$work/results.tsv"
: >"$results"
counts="$work/counts"
printf '#!/bin/sh\nexec python3 "%s" "%s" "%s" "$@"\n' "$here/count_pipe.py" "$counts" "$serve" \
  >"$work/count-serve"
# The frame form: the hello's capability removed (only on the first line), then counted. The
# filter runs beside the counter, not before it in a pipeline the client would wait on: the
# client waits for its server to end before it closes the server's input.
printf '#!/bin/bash\nexec python3 "%s" "%s" "%s" "$@" < <(sed -u '"'"'1s/,"pack-stream-v1"//'"'"')\n' \
  "$here/count_pipe.py" "$counts" "$serve" >"$work/count-serve-frames"
printf '#!/bin/sh\nexec python3 "%s" "%s" "$@"\n' "$here/count_pipe.py" "$counts" >"$work/count-git"
chmod +x "$work/count-serve" "$work/count-serve-frames" "$work/count-git"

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

made=0
grow() {
  local n=$1
  echo "building $n changes..."
  "$make_history" "$hist" "$made" "$((made + n))" "$hist_files" >/dev/null
  python3 "$here/git_history_stream.py" "$made" "$((made + n))" "$hist_files" >"$work/stream"
  git -C "$hist" fast-import --quiet --force <"$work/stream"
  rm "$work/stream"
  git -C "$hist" reset -q --hard
  (cd "$hist" && "$txq" push >/dev/null)
  git -C "$hist" push -q -f origin master
  made=$((made + n))
}

# received COMMAND...: runs it once; prints the bytes its servers sent back.
received() {
  : >"$counts"
  "$@" >/dev/null
  awk '{ down += $2 } END { printf "%d\n", down }' "$counts"
}

repo_id=""
for size in $sizes; do
  [ "$((size - made))" -le 0 ] || grow "$((size - made))"
  [ -n "$repo_id" ] || repo_id=$(cd "$hist" && "$txq" --json info |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["repo_id"])')
  rm -rf "$work"/c-*
  t=$(cd "$work" && TXQ_SERVE_BIN="$work/count-serve" received "$txq" clone "$server_url/$repo_id" c-t)
  f=$(cd "$work" && TXQ_SERVE_BIN="$work/count-serve-frames" received "$txq" clone \
    "$server_url/$repo_id" c-f)
  g=$(received git clone -q --no-local --upload-pack="$work/count-git git-upload-pack" \
    "$work/remote.git" "$work/c-g")
  printf 'clone\t%s\t%s\t%s\t%s\t%s\n' "$size" "$size" "$t" "$f" "$g" >>"$results"
  cmp -s <(cd "$work/c-t" && "$txq" log) <(cd "$work/c-f" && "$txq" log) ||
    { echo "the two clones differ" >&2; exit 1; }
  grow "$fetch_new"
  t=$(cd "$work/c-t" && TXQ_SERVE_BIN="$work/count-serve" received "$txq" fetch)
  f=$(cd "$work/c-f" && TXQ_SERVE_BIN="$work/count-serve-frames" received "$txq" fetch)
  g=$(received git -C "$work/c-g" fetch -q --upload-pack="$work/count-git git-upload-pack")
  printf 'fetch of %s\t%s\t%s\t%s\t%s\t%s\n' "$fetch_new" "$size" "$fetch_new" "$t" "$f" "$g" \
    >>"$results"
  cmp -s "$work/c-t/.txq/segments/000000.txqs" "$work/c-f/.txq/segments/000000.txqs" ||
    { echo "the two clones' logs differ after the fetch" >&2; exit 1; }
done

echo
printf '%-16s %8s %12s %12s %12s %9s %9s %9s %8s %8s\n' case changes "txq got" "frames got" \
  "git got" "txq/chg" "frm/chg" "git/chg" txq/git frm/git
while IFS=$'\t' read -r name size per t f g; do
  printf '%-16s %8s %12s %12s %12s %9.0f %9.0f %9.0f %8.2f %8.2f\n' "$name" "$size" "$t" "$f" "$g" \
    "$(awk "BEGIN { print $t / $per }")" "$(awk "BEGIN { print $f / $per }")" \
    "$(awk "BEGIN { print $g / $per }")" "$(awk "BEGIN { print $t / $g }")" \
    "$(awk "BEGIN { print $f / $g }")"
done <"$results"
echo "(bytes each client got from its server, one run each; per change: the clone over the"
echo " history's changes, the fetch over the new ones)"
