#!/usr/bin/env bash
# Builds a deterministic git repository for the git import tests:
#   tests/git_import/make_fixture.sh KIND DIR
# KIND is one of
#   linear  three commits on one file, then nothing else;
#   rich    every shape the import must handle: renames, an executable, a file that becomes a
#           symlink, a symlink, a submodule, a Git LFS pointer, a path under `.git/`, an empty
#           commit, merges (a criss-cross among them), Latin-1 metadata written with
#           `git hash-object -t commit -w`, three tags, two unmerged branches, and a root
#           `.gitignore` with negations beside nested ones.
# Dates and identities are fixed and the user's git configuration is not read, so the same KIND
# gives the same commit ids on every machine.
set -euo pipefail
kind=${1:?kind: linear or rich}
dir=${2:?directory}

export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME="Ada Author" GIT_AUTHOR_EMAIL=ada@example.invalid
export GIT_COMMITTER_NAME="Carl Committer" GIT_COMMITTER_EMAIL=carl@example.invalid
export TZ=UTC LC_ALL=C

mkdir -p "$dir"
cd "$dir"
git init -q -b main .

# Author times step by 100 seconds, committer times run 7 seconds behind them, so that a test
# can tell the two apart.
tick=1700000000
commit() {
  tick=$((tick + 100))
  GIT_AUTHOR_DATE="@$tick +0000" GIT_COMMITTER_DATE="@$((tick + 7)) +0000" \
    git commit -q --allow-empty "$@"
}
merge() {
  tick=$((tick + 100))
  GIT_AUTHOR_DATE="@$tick +0000" GIT_COMMITTER_DATE="@$((tick + 7)) +0000" \
    git merge -q --no-ff --no-edit "$@"
}
put() {  # put PATH TEXT: writes TEXT and a line feed to PATH and stages it
  mkdir -p "$(dirname "$1")"
  printf '%s\n' "$2" >"$1"
  git add -- "$1"
}

case "$kind" in
  linear)
    put notes.txt "one"
    commit -m "first"
    put notes.txt "two"
    commit -m "second"$'\n\n'"with a body"$'\n\n'
    put notes.txt "three"
    commit -m "third"
    ;;

  rich)
    put README.md "# fixture"
    put src/a.txt "alpha"
    put src/b.txt "bravo, long enough to be found again after a rename"
    put bin/run.sh "#!/bin/sh"
    chmod +x bin/run.sh
    git add bin/run.sh
    printf 'build/\n*.o\n!keep.o\n  !also-kept.o\n' >.gitignore
    git add .gitignore
    put docs/.gitignore "*.pdf"
    put src/app/.gitignore "!main.o"
    put link.txt "a file for now"
    commit -m "root"

    put src/a.txt "alpha two"
    git mv src/b.txt src/b2.txt
    commit -m "edit and rename"

    # A regular file that becomes a symbolic link (status T), and a new symbolic link.
    git rm -q link.txt
    ln -s README.md link.txt
    ln -s src/a.txt alias
    git add link.txt alias
    commit -m "links"

    # A submodule entry (a gitlink), without fetching anything.
    git update-index --add --cacheinfo "160000,1111111111111111111111111111111111111111,vendor/sub"
    commit -m "submodule"

    mkdir -p assets
    printf 'version https://git-lfs.github.com/spec/v1\noid sha256:%s\nsize 12345\n' \
      4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393 >assets/big.bin
    git add assets/big.bin
    commit -m "lfs pointer"

    commit -m "empty"

    # A criss-cross: left and right each merge the other's first commit, then left merges right.
    base=$(git rev-parse HEAD)
    git checkout -q -b right
    put right.txt "right one"
    commit -m "right one"
    r1=$(git rev-parse HEAD)
    git checkout -q main
    put left.txt "left one"
    commit -m "left one"
    l1=$(git rev-parse HEAD)
    merge "$r1" -m "main takes right one"
    git checkout -q right
    merge "$l1" -m "right takes left one"
    put right.txt "right two"
    commit -m "right two"
    git checkout -q main
    put left.txt "left two"
    commit -m "left two"
    merge right -m "criss-cross merge"
    git branch -q -D right

    # A path under .git/ and one under .txq/, which only a hand-made tree can hold.
    blob=$(printf 'not a hook\n' | git hash-object -w --stdin)
    sub=$(printf '100644 blob %s\thook\n' "$blob" | git mktree)
    tree=$( (git ls-tree HEAD; printf '040000 tree %s\t.git\n040000 tree %s\t.txq\n' "$sub" "$sub") |
      git mktree)
    tick=$((tick + 100))
    c=$(GIT_AUTHOR_DATE="@$tick +0000" GIT_COMMITTER_DATE="@$((tick + 7)) +0000" \
      git commit-tree "$tree" -p HEAD -m "reserved paths")
    # Only the branch moves: git cannot check such a tree out.
    git update-ref refs/heads/main "$c"

    # Latin-1 author and message, written as a raw commit object without an encoding header.
    tick=$((tick + 100))
    printf 'tree %s\nparent %s\nauthor Jos\351 Ni\361o <jose@example.invalid> %s +0000\ncommitter Carl Committer <carl@example.invalid> %s +0000\n\nCaf\351 cr\350me\n' \
      "$(git rev-parse HEAD^{tree})" "$(git rev-parse HEAD)" "$tick" "$((tick + 7))" >"$dir.latin1"
    c=$(git hash-object -t commit -w "$dir.latin1")
    rm -f "$dir.latin1"
    git update-ref refs/heads/main "$c"

    # The reserved paths leave again, and a file leaves.
    tree=$(git ls-tree HEAD | grep -v -P '\t\.(git|txq)$' | git mktree)
    tick=$((tick + 100))
    c=$(GIT_AUTHOR_DATE="@$tick +0000" GIT_COMMITTER_DATE="@$((tick + 7)) +0000" \
      git commit-tree "$tree" -p HEAD -m "drop reserved paths")
    git reset -q --hard "$c"
    git rm -q src/a.txt
    commit -m "drop a"

    git tag v1 HEAD~3
    GIT_COMMITTER_DATE="@$tick +0000" git tag -a -m "two" v2 HEAD~1
    git tag v3

    git checkout -q -b feature-a
    put feature.txt "a1"
    commit -m "feature a one"
    put feature.txt "a2"
    commit -m "feature a two"
    git checkout -q -b feature-b main
    put other.txt "b1"
    commit -m "feature b one"
    git checkout -q main
    ;;

  *)
    echo "unknown fixture kind $kind" >&2
    exit 2
    ;;
esac
