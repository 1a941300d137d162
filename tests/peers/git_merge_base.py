#!/usr/bin/python3
"""Merge bases of a commit graph, as git computes them.

Usage: git_merge_base.py INPUT OUTPUT REPO_DIR

INPUT holds lines of two kinds:
  commit NAME [PARENT...]   a commit, after all of its parents; root commits name none
  query A B                 a question: the merge bases of A and B
Each commit becomes a git commit of the empty tree (made with `git commit-tree` in a new
repository at REPO_DIR) whose message is NAME, with fixed authors and dates that grow with each
commit. OUTPUT receives one line per query, in order: the names of `git merge-base --all A B`,
sorted and separated by spaces (an empty line when there is none).
"""
import os
import subprocess
import sys


def main():
    src, dst, repo = sys.argv[1:4]
    env = dict(os.environ)
    for k in list(env):
        if k.startswith("GIT_"):
            del env[k]
    env.update(
        GIT_CONFIG_NOSYSTEM="1",
        GIT_CONFIG_GLOBAL="/dev/null",
        GIT_AUTHOR_NAME="Graph Peer",
        GIT_AUTHOR_EMAIL="peer@example.invalid",
        GIT_COMMITTER_NAME="Graph Peer",
        GIT_COMMITTER_EMAIL="peer@example.invalid",
    )

    def git(*args, check=True):
        return subprocess.run(["git", "-C", repo, *args], env=env, check=check,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)

    os.makedirs(repo, exist_ok=True)
    git("init", "-q")
    tree = git("mktree").stdout.strip()  # the empty tree

    hashes = {}
    names = {}
    answers = []
    with open(src) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "commit":
                name, parents = words[1], words[2:]
                # Dates grow in topological order, so git's date-guided walk is exact.
                stamp = "%d +0000" % (1700000000 + len(hashes))
                env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = stamp
                args = ["commit-tree", tree, "-m", name]
                for p in parents:
                    args += ["-p", hashes[p]]
                h = git(*args).stdout.strip()
                hashes[name] = h
                names[h] = name
            elif words[0] == "query":
                a, b = hashes[words[1]], hashes[words[2]]
                # Exit status 1 with no output means no common ancestor.
                r = git("merge-base", "--all", a, b, check=False)
                if r.returncode not in (0, 1):
                    sys.stderr.write(r.stderr)
                    return 2
                answers.append(" ".join(sorted(names[h] for h in r.stdout.split())))
            else:
                sys.stderr.write("unknown line: " + line)
                return 2
    with open(dst, "w") as f:
        for a in answers:
            f.write(a + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
