#!/usr/bin/env bash
# Peak memory and time of `txq record` and `txq cat` of one large file, against `git add && git
# commit` and `git show`, measured by GNU time (/usr/bin/time -v):
#   bench/large_file.sh BUILD_DIR [SIZE_MIB]
#   - a file of SIZE_MIB (default 1024) random bytes, which does not compress: stored plain;
#   - a file of the same size of repeated text, which does: stored deflated.
# Prints one line per command: wall seconds and maximum resident set size. Trees go under TMPDIR
# (default /tmp).
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
size_mib=${2:-1024}
txq="$build/src/txq"
[ -x /usr/bin/time ] || { echo "GNU time is missing (apt-get install time)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/txq-large-XXXXXX")
trap 'rm -rf "$work"' EXIT
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=gc.auto GIT_CONFIG_VALUE_0=0
export TXQ_DEVICE_AUTOENROLL=0 NO_COLOR=1

# measure LABEL DIR COMMAND...: runs the command in DIR, output discarded, and prints its wall time
# and peak resident memory.
measure() {
  local label=$1 dir=$2
  shift 2
  local report="$work/time.txt"
  (cd "$dir" && /usr/bin/time -v -o "$report" "$@" >/dev/null)
  local rss wall
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$report")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$report")
  printf '%-34s %10s wall %8.1f MiB peak RSS\n' "$label" "$wall" "$(echo "$rss / 1024" | bc -l)"
}

for kind in random text; do
  dir="$work/$kind"
  mkdir -p "$dir"
  if [ "$kind" = random ]; then
    head -c "$((size_mib * 1048576))" /dev/urandom >"$dir/big.bin"
  else
    head -c "$((size_mib * 1048576))" \
      <(yes 'a line of text that repeats, as logs and generated files do') >"$dir/big.bin"
  fi
  (cd "$dir" && "$txq" init >/dev/null && git init -q && printf '.txq/\n' >>.git/info/exclude)
  echo "== $size_mib MiB of $kind bytes"
  # (txq warns about the file's size on standard error.)
  measure "txq record" "$dir" "$txq" record -m big big.bin 2>/dev/null
  measure "git add + commit" "$dir" sh -c 'git add big.bin && git commit -qm big'
  measure "txq cat" "$dir" "$txq" cat big.bin
  measure "git show HEAD:big.bin" "$dir" git show HEAD:big.bin
  cmp <(cd "$dir" && "$txq" cat big.bin) "$dir/big.bin" || { echo "txq cat differs" >&2; exit 1; }
  rm -rf "$dir"
done
