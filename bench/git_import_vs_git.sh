#!/usr/bin/env bash
# `txq init --from-git` against git copying the same history, on a generated history:
#   bench/git_import_vs_git.sh BUILD_DIR [COMMITS] [FILES]
# The history (default 5,000 commits over 2,000 files of about 2 KB; each commit after the first
# edits three files, every 50th commit also adds one and removes one) is written with
# `git fast-import` from a seeded generator, so every run imports the same commits. With
# MERGE_EVERY=N (default 0: a straight line) the history is merge-heavy: every other commit goes
# to a side line that edits the other half of the files, and every N-th commit merges it into
# main. Timed, each
# the best of RUNS (default 3) runs, with peak memory (maximum resident set size of the largest
# process) from GNU time:
#   - txq:  `txq init --from-git` in a copy of the repository (store created, every commit
#           replayed, hashed, compressed or delta-encoded, sealed and signed);
#   - git:  `git fast-export --all | git fast-import` into an empty repository.
# Prints both and the ratio. Trees go under TMPDIR (default /tmp).
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
commits=${2:-5000}
files=${3:-2000}
runs=${RUNS:-3}
merge_every=${MERGE_EVERY:-0}
txq="$build/src/txq"
[ -x /usr/bin/time ] || { echo "GNU time is missing (apt-get install time)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/txq-git-import-XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/git_env.sh"

git init -q -b main "$work/source"
python3 - "$commits" "$files" "$merge_every" <<'EOF' | git -C "$work/source" fast-import --quiet
import random, sys
commits, files, merge_every = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(30)
def body(i, version):
    lines = ["file %d line %d: %s" % (i, n, "x" * rng.randrange(10, 40)) for n in range(60)]
    lines[version % 60] = "version %d" % version
    return ("\n".join(lines) + "\n").encode()
out = sys.stdout.buffer
def put(i, data):
    out.write(b"M 100644 inline d%d/f%d.txt\ndata %d\n%s\n" % (i // 100, i, len(data), data))
def header(ref, mark, c, msg):
    out.write(b"commit %s\nmark :%d\n" % (ref, mark))
    out.write(b"committer bench <bench@example.invalid> %d +0000\n" % (1700000000 + c * 60))
    out.write(b"data %d\n%s" % (len(msg), msg))
live = list(range(files))
next_file = files
# With merges, every other commit goes to a side line that edits the upper half of the files
# while the main line edits the lower half, and every merge_every-th commit merges the side line
# into main, carrying its versions; the side line then goes on from the merge.
main_mark = side_mark = None
side_edits = {}
for c in range(commits):
    mark = c + 1
    merging = merge_every > 0 and c > 0 and c % merge_every == 0 and bool(side_edits)
    on_side = merge_every > 0 and c > 0 and not merging and c % 2 == 1
    if merging:
        header(b"refs/heads/main", mark, c, ("merge %d\n" % c).encode())
        out.write(b"from :%d\nmerge :%d\n" % (main_mark, side_mark))
        for i, data in sorted(side_edits.items()):
            put(i, data)
        side_edits = {}
        main_mark = side_mark = mark
        out.write(b"\n")
        continue
    header(b"refs/heads/side" if on_side else b"refs/heads/main", mark, c,
           ("commit %d\n" % c).encode())
    if c > 0:
        out.write(b"from :%d\n" % (side_mark if on_side else main_mark))
    if c == 0:
        changed = live
    elif merge_every > 0:
        changed = rng.sample([i for i in live if (i >= files // 2) == on_side], 3)
    else:
        changed = rng.sample(live, 3)
    for i in changed:
        data = body(i, c)
        put(i, data)
        if on_side:
            side_edits[i] = data
    if c > 0 and c % 50 == 0 and not on_side:
        gone = rng.choice([i for i in live if i < files // 2 or merge_every == 0])
        live.remove(gone)
        out.write(b"D d%d/f%d.txt\n" % (gone // 100, gone))
        put(next_file, body(next_file, c))
        live.append(next_file)
        next_file += 1
    out.write(b"\n")
    if on_side:
        side_mark = mark
    else:
        main_mark = mark
        if side_mark is None:
            side_mark = mark
EOF
git -C "$work/source" reset -q --hard main
echo "history: $(git -C "$work/source" rev-list --count HEAD) commits" \
  "($(git -C "$work/source" rev-list --count --merges HEAD) merges)," \
  "$(git -C "$work/source" ls-files | wc -l) files at HEAD," \
  "$(du -sh "$work/source/.git" | cut -f1) in .git"

# best_of PREPARE COMMAND...: runs PREPARE untimed, then COMMAND under GNU time, RUNS times;
# prints the best wall time (seconds) and the highest peak memory (KB).
best_of() {
  local prepare=$1 best="" peak=0
  shift
  for _ in $(seq "$runs"); do
    "$prepare"
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
      cat "$work/err" >&2
      exit 1
    }
    read -r secs kb <"$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($secs < $best)}"; then best=$secs; fi
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  echo "$best $peak"
}

# txq imports in a copy of the source; git copies into a new empty repository.
txq_prepare() { rm -rf "$work/t" && cp -a "$work/source" "$work/t"; }
git_prepare() { rm -rf "$work/g" && git init -q "$work/g"; }
git_copy() {
  git -C "$work/source" fast-export --all | git -C "$work/g" fast-import --quiet
}
export -f git_copy
export work

read -r txq_s txq_kb < <(best_of txq_prepare "$txq" init --from-git "$work/t")
read -r git_s git_kb < <(best_of git_prepare bash -c git_copy)
printf '%-36s %8s s %6s MB peak\n' "txq init --from-git" "$txq_s" "$((txq_kb / 1024))"
printf '%-36s %8s s %6s MB peak\n' "git fast-export | git fast-import" "$git_s" "$((git_kb / 1024))"
awk "BEGIN{printf \"ratio (txq / git) %.2fx\n\", $txq_s / $git_s}"

# The import takes every tree delta (one per commit, one per parent of a merge) from one
# `git diff-tree --stdin` stream; what one `git diff-tree` process costs on this machine right now
# tells what a process per delta would add.
deltas=$(($(git -C "$work/source" rev-list --count HEAD) + \
  $(git -C "$work/source" rev-list --count --merges HEAD)))
start=$(date +%s.%N)
for _ in $(seq 100); do
  git -C "$work/source" diff-tree -r -z --find-renames=100% HEAD~1 HEAD >/dev/null
done
per=$(awk "BEGIN{print ($(date +%s.%N) - $start) / 100}")
awk "BEGIN{printf \"one git diff-tree process %.1f ms; one per delta would add %.1f s\n\", \
  $per * 1000, $per * $deltas}"
