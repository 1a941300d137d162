#!/usr/bin/env python3
"""Checks an imported history against git itself.

    check_import.py TXQ REPO MODE

MODE is full-dag, first-parent or summary. For every change of `txq log --json` (but the one that
records the rebuilt `.txqignore`) the commit named
in its origin block is looked up in git, and:
  - the changes cover exactly the commits the mode replays (every commit reachable from HEAD,
    the first-parent chain, or HEAD alone);
  - the change's parents are the changes of the commit's parents (first-parent: of its first
    parent; summary: none), its recorded time is the committer time, its origin block carries
    the author's name, e-mail and both times, and its message is git's (without trailing line
    feeds);
  - `txq cat --change` of every regular file of the commit's tree is `git cat-file blob` of it,
    and executables are recorded as executable;
  - at HEAD, and at every commit whose tree lost a path of its first parent's, every other file
    the history ever held is absent (a file that became a symbolic link included).
Symbolic links of the working tree are removed first: `txq cat` takes working-tree paths, and a
link there would name the file it points to.
Prints one line per mismatch and exits 1 when there is any.
"""
import concurrent.futures
import json
import os
import subprocess
import sys


def git(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True).stdout


def text(raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def reserved(path):
    return any(part in (".git", ".txq") for part in path.split("/")) or path == ".txq-view.json"


def tree(repo, commit):
    """Path -> (mode, object id) of every entry of the commit's tree."""
    out = {}
    for record in git(repo, "ls-tree", "-r", "-z", commit).split(b"\0"):
        if not record:
            continue
        meta, path = record.split(b"\t", 1)
        mode, _, oid = meta.decode().split(" ")
        out[path.decode()] = (mode, oid)
    return out


def regular(entries):
    """The paths of the regular files of a tree the import brings over."""
    return {p for p, e in entries.items() if e[0] not in ("120000", "160000") and not reserved(p)}


def main():
    txq, repo, mode = sys.argv[1:4]
    problems = []
    log = json.loads(
        subprocess.run([txq, "log", "--json"], cwd=repo, check=True, capture_output=True).stdout
    )["changes"]
    # The one change of our own: the rebuilt ignore file, recorded after the import.
    own = [c for c in log if not c.get("origin")]
    if any(c["message"] != "Rebuild .txqignore from .gitignore" for c in own) or len(own) > 1:
        problems.append("changes without a git origin: %s" % [c["message"] for c in own])
    log = [c for c in log if c.get("origin")]
    by_commit = {c["origin"]["commit"]: c for c in log}
    if len(by_commit) != len(log):
        problems.append("two changes name the same commit")

    head = git(repo, "rev-parse", "HEAD").decode().strip()
    chain = ["--first-parent"] if mode != "full-dag" else []
    commits = git(repo, "rev-list", "--topo-order", "--reverse", *chain, "HEAD").decode().split()
    if mode == "summary":
        commits = [head]
    if sorted(by_commit) != sorted(commits):
        problems.append("imported commits %s, expected %s" % (sorted(by_commit), sorted(commits)))

    trees = {c: tree(repo, c) for c in commits}
    ever = set()
    for c in git(repo, "rev-list", "HEAD").decode().split():
        ever.update(regular(tree(repo, c)))
    for path in ever:
        if os.path.islink(os.path.join(repo, path)):
            os.unlink(os.path.join(repo, path))
    cats = []  # (name, change id, path, expected bytes or None for absent)

    for commit in commits:
        change = by_commit.get(commit)
        if change is None:
            continue
        name = "change for %s" % commit[:12]
        raw = git(repo, "log", "-1", "--format=%P%x00%an%x00%ae%x00%at%x00%ct%x00%B", commit)
        parents, an, ae, at, ct, body = raw.split(b"\0")
        parents = parents.decode().split()
        if mode == "first-parent":
            parents = parents[:1]
        if mode == "summary":
            parents = []
        want_parents = [by_commit[p]["id"] for p in parents if p in by_commit]
        if change.get("parents", []) != want_parents:
            problems.append("%s: parents %s, expected %s" % (name, change.get("parents"), want_parents))
        origin = change["origin"]
        want_origin = {"system": "git", "commit": commit, "author_name": text(an),
                       "author_email": text(ae), "authored_at": int(at), "committed_at": int(ct)}
        if origin != want_origin:
            problems.append("%s: origin %s, expected %s" % (name, origin, want_origin))
        if change["recorded_at"] != int(ct):
            problems.append("%s: recorded at %s, expected %s" % (name, change["recorded_at"], ct))
        if mode != "summary" and change["message"] != text(body).rstrip("\n"):
            problems.append("%s: message %r" % (name, change["message"]))

        files = {p: trees[commit][p] for p in regular(trees[commit])}
        for op in change["ops"]:
            if op["op"] == "put_file" and op.get("executable", False) != (
                    files.get(op["path"], ("",))[0] == "100755"):
                problems.append("%s: %s executable flag wrong" % (name, op["path"]))
        for path, entry in sorted(files.items()):
            cats.append((name, change["id"], path, git(repo, "cat-file", "blob", entry[1])))
        parents_of = raw.split(b"\0")[0].decode().split()
        lost = parents_of and regular(tree(repo, parents_of[0])) - set(files)
        if commit == head or lost:
            for path in sorted(ever - set(files)):
                cats.append((name, change["id"], path, None))

    def cat(item):
        name, change_id, path, want = item
        got = subprocess.run([txq, "cat", "--change", change_id, path], cwd=repo,
                             capture_output=True)
        if want is not None and (got.returncode != 0 or got.stdout != want):
            return "%s: %s differs from git (%s)" % (name, path, got.stderr)
        if want is None and got.returncode == 0:
            return "%s: %s is present but git's tree has no such file" % (name, path)
        return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        problems.extend(p for p in pool.map(cat, cats) if p)

    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
