#!/usr/bin/env bash
# A clean `txq status` against `git status` on the same tree of N small files (default 100000):
#   bench/status_vs_git.sh BUILD_DIR [N] [RUNS]
# The tree is recorded with `txq record --all`; both commands are run once
# to warm their caches, then RUNS times each, and the best wall-clock time of each is printed.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
files=${2:-100000}
runs=${3:-5}
txq="$build/src/txq"
work=$(mktemp -d "${TMPDIR:-/tmp}/txq-status-vs-git-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree"
python3 - "$work/tree" "$files" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "src", "d%d" % (i // 1000), "m%d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%d.txt" % i), "w") as f:
        f.write("content of file %d\n" % i)
EOF
cp -r "$work/tree" "$work/git"
(cd "$work/tree" && "$txq" init >/dev/null && "$txq" record -m bench --all >/dev/null)
(cd "$work/git" && git init -q && git add -A && git -c user.name=b -c user.email=b@b commit -qm b)
# Every file an hour old, so that neither tool sees racily clean entries.
find "$work/tree" "$work/git" -type f -not -path '*/.txq/*' -not -path '*/.git/*' \
  -exec touch -d '1 hour ago' {} +

best() {
  local dir=$1
  shift
  (cd "$dir" && "$@" >/dev/null)
  local best_ms=""
  for _ in $(seq "$runs"); do
    local start end ms
    start=$(date +%s%N)
    (cd "$dir" && "$@" >/dev/null)
    end=$(date +%s%N)
    ms=$(((end - start) / 1000000))
    if [ -z "$best_ms" ] || [ "$ms" -lt "$best_ms" ]; then best_ms=$ms; fi
  done
  echo "$best_ms"
}

txq_ms=$(best "$work/tree" "$txq" status)
git_ms=$(best "$work/git" git status)
echo "files=$files txq_status_ms=$txq_ms git_status_ms=$git_ms"
