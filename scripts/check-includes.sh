#!/usr/bin/env bash
# Checks the direction of project includes, so that the layers stay layers:
# - nothing in libs/ includes the client (src/);
# - libs/core includes only itself (neither the platform layer nor anything above it);
# - inside src/repo the folders depend only downward:
#   store < realms < history < review < workspace < verify, bundle, sync, editing, git_import
#   < the root of src/repo.
# Prints each offending include and exits 1 when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

python3 - <<'PY'
import os, re, subprocess, sys

files = subprocess.check_output(["git", "ls-files", "*.cc", "*.h", "*.inc"], text=True).split()
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
client_tops = {p for p in os.listdir("src")}  # folders and files at the client's top level
rank = {"store": 0, "realms": 1, "history": 2, "review": 3, "workspace": 4, "verify": 5,
        "bundle": 5, "sync": 5, "editing": 5, "git_import": 5}
root_rank = 6

def repo_rank(path):
    """The layer of a file or include under repo/, and its folder name."""
    parts = path.split("/")
    if len(parts) >= 3 and parts[1] in rank:
        return rank[parts[1]], parts[1]
    return root_rank, ""

bad = []
for f in files:
    text = open(f, encoding="utf-8", errors="replace").read()
    for inc in include.findall(text):
        top = inc.split("/")[0]
        if f.startswith("libs/"):
            if top in client_tops:
                bad.append(f"{f}: includes the client header {inc}")
            elif f.startswith("libs/core/") and top != "core":
                bad.append(f"{f}: the record library includes {inc}")
        if f.startswith("src/repo/") and inc.startswith("repo/"):
            mine, my_folder = repo_rank(f[len("src/"):])
            theirs, their_folder = repo_rank(inc)
            if theirs > mine or (theirs == mine and my_folder != their_folder):
                bad.append(f"{f}: {my_folder or 'repo'} includes {inc} from a layer above it")
for line in bad:
    print(line)
if bad:
    print(f"include direction: {len(bad)} include(s) point upward")
    sys.exit(1)
print("include direction: ok")
PY
