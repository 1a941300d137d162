#!/usr/bin/env bash
# `txq cat --change` in long histories, side by side with git:
#   bench/cat_history_vs_git.sh BUILD_DIR [OTHER_BUILD_DIR...]
# BUILD_DIR holds the built `txq` and `make_history` (ninja -C BUILD_DIR txq make_history); each
# further build's `txq` is timed in the same rounds (an old binary beside a new one, say).
#
# One history per size in SIZES, grown from the one before it: change 0 puts HIST_FILES small
# files, every later change edits one of them (bench/make_history, through the function
# `txq record` records with); git gets the same versions and messages through fast-import.
# At each size, in ROUNDS interleaved rounds of RUNS runs per command (hyperfine), the ratio taken
# per round from the two medians and the median of those ratios printed:
#   cat --change OLD PATH     vs  git show OLD:PATH    (OLD a tenth of the way into the smallest
#                                                       history, the same change at every size;
#                                                       PATH last written HIST_FILES - 1 changes
#                                                       before it)
#   cat --change FIRST PATH   vs  git show FIRST:PATH  (FIRST the change that put all HIST_FILES
#                                                       files: one large change, opened whole)
#   cat --change NEWEST PATH  vs  git show HEAD:PATH   (PATH last written by an older change)
# Sizes (environment): SIZES ("10000 100000 1000000"), HIST_FILES (150), ROUNDS (5), RUNS (20).
# HISTORY_DIR keeps the histories (one directory per size) to be measured again later; a size
# found there complete is not built again, and BUILD_ONLY=1 only builds them. Otherwise they go
# under TMPDIR and are removed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
builds=()
for dir in "${@:?usage: bench/cat_history_vs_git.sh BUILD_DIR [OTHER_BUILD_DIR...]}"; do
  builds+=("$(cd "$dir" && pwd)")
done
sizes=${SIZES:-10000 100000 1000000}
hist_files=${HIST_FILES:-150}
rounds=${ROUNDS:-5}
runs=${RUNS:-20}
make_history="${builds[0]}/bench/make_history"
for build in "${builds[@]}"; do
  [ -x "$build/src/txq" ] || { echo "$build/src/txq is missing: ninja -C $build txq" >&2; exit 1; }
done
[ -x "$make_history" ] || {
  echo "$make_history is missing: ninja -C ${builds[0]} make_history" >&2
  exit 1
}
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/txq-cathist-XXXXXX")
keep=${HISTORY_DIR:-}
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  keep=$(cd "$keep" && pwd)
else
  keep="$work/histories"
  mkdir -p "$keep"
fi
trap 'rm -rf "$work"' EXIT
source "$here/git_env.sh"
results="$work/results.tsv"
: >"$results"

hist_path() {
  printf 'hist/f%03d.txt' "$1"
}

# grow SIZE PREVIOUS: the history of SIZE changes in $keep/SIZE, copied from the one of PREVIOUS
# changes (none: from nothing) and grown by both tools; its ids go to $keep/SIZE/ids.
grow() {
  local size=$1 previous=$2 dir="$keep/$1" from=0
  [ -f "$dir/ids" ] && return 0
  rm -rf "$dir"
  if [ -n "$previous" ]; then
    cp -a "$keep/$previous" "$dir"
    rm "$dir/ids"
    from=$previous
  else
    mkdir -p "$dir/tree"
    (cd "$dir/tree" && "${builds[0]}/src/txq" init >/dev/null)
    git -C "$dir/tree" init -q -b master
    printf '.txq/\n.txqignore\n' >>"$dir/tree/.git/info/exclude"
  fi
  echo "building changes $from..$((size - 1))..."
  "$make_history" "$dir/tree" "$from" "$size" "$hist_files" >"$work/made"
  python3 "$here/git_history_stream.py" "$from" "$size" "$hist_files" |
    GLIBC_TUNABLES=glibc.malloc.top_pad=536870912:glibc.malloc.trim_threshold=1073741824 \
      git -C "$dir/tree" fast-import --quiet --export-marks="$work/marks"
  git -C "$dir/tree" reset -q --hard
  git -C "$dir/tree" gc -q
  {
    if [ -n "$previous" ]; then
      grep -v '^newest' "$keep/$previous/ids"
    else
      local old_index=$((size / 10))
      echo "old=$(sed -n "s/^change\\.$old_index=//p" "$work/made")"
      echo "old_commit=$(sed -n "s/^:$((old_index + 1)) //p" "$work/marks")"
      echo "old_path=$(hist_path $(((old_index + 1) % hist_files)))"
      echo "first=$(sed -n 's/^change\.0=//p' "$work/made")"
      echo "first_commit=$(sed -n 's/^:1 //p' "$work/marks")"
    fi
    echo "newest=$(sed -n 's/^newest=//p' "$work/made")"
  } >"$work/ids"
  mv "$work/ids" "$dir/ids"
}

# compare NAME SIZE GIT_COMMAND TXQ_ARGS...: in the history of SIZE, each build's txq against git.
compare() {
  local name=$1 size=$2 git_cmd=$3 b
  shift 3
  local txq_args="$*"
  echo "== $name at $size changes"
  : >"$work/rounds"
  local names=() i=0
  for b in "${builds[@]}"; do
    names+=(-n "txq$i" "$b/src/txq $txq_args")
    i=$((i + 1))
  done
  for r in $(seq 1 "$rounds"); do
    (cd "$keep/$size/tree" && hyperfine -N --style none --warmup 3 --runs "$runs" \
      --export-json "$work/run.json" "${names[@]}" -n git "$git_cmd" >/dev/null)
    python3 - "$work/run.json" >>"$work/rounds" <<'EOF'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
txqs = sorted(k for k in r if k.startswith("txq"))
print(" ".join(["%.3f" % (r["git"] * 1e3)] + ["%.3f %.3f" % (r[k] * 1e3, r[k] / r["git"])
                                             for k in txqs]))
EOF
  done
  python3 - "$name" "$size" "$work/rounds" >>"$results" <<'EOF'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[3])]
med = lambda k: statistics.median(r[k] for r in rows)
cols = ["%.2f" % med(0)]
for k in range(1, len(rows[0]), 2):
    cols += ["%.2f" % med(k), "%.2fx" % med(k + 1)]
print("\t".join([sys.argv[1], sys.argv[2]] + cols))
EOF
  tail -n 1 "$results"
}

previous=""
for size in $sizes; do
  grow "$size" "$previous"
  previous=$size
  [ -z "${BUILD_ONLY:-}" ] || continue
  # shellcheck disable=SC1090
  source <(sed 's/^/local_/' "$keep/$size/ids")
  tree="$keep/$size/tree"
  # The caches the first command after the history's growth builds (a cold rebuild, timed by
  # scale_vs_git.sh), built before anything here is timed.
  (cd "$tree" && "${builds[0]}/src/txq" status >/dev/null)
  for b in "${builds[@]}"; do
    if ! cmp -s <(cd "$tree" && "$b/src/txq" cat --change "$local_old" "$local_old_path") \
      <(git -C "$tree" show "$local_old_commit:$local_old_path") ||
      ! cmp -s <(cd "$tree" && "$b/src/txq" cat --change "$local_first" "$(hist_path 1)") \
        <(git -C "$tree" show "$local_first_commit:$(hist_path 1)"); then
      echo "txq ($b) and git disagree at $size changes" >&2
      exit 1
    fi
  done
  compare "cat --change OLD PATH" "$size" "git show $local_old_commit:$local_old_path" \
    cat --change "$local_old" "$local_old_path"
  compare "cat --change FIRST PATH ($hist_files files)" "$size" \
    "git show $local_first_commit:$(hist_path 1)" cat --change "$local_first" "$(hist_path 1)"
  newest_path=$(hist_path $(((size - 1 + 1) % hist_files)))
  compare "cat --change NEWEST PATH" "$size" "git show HEAD:$newest_path" \
    cat --change "$local_newest" "$newest_path"
done

echo
header="case\tchanges\tgit ms"
for i in "${!builds[@]}"; do header="$header\ttxq$i ms\ttxq$i/git"; done
{ echo -e "$header"; cat "$results"; } | column -t -s $'\t'
for i in "${!builds[@]}"; do echo "txq$i: ${builds[$i]}"; done
