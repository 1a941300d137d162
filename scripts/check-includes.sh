#!/usr/bin/env bash
# Checks the direction of project includes, so that the layers stay layers. A file may include
# its own layer and the layers below it, never one above:
# - the libraries: core < platform < sync < server; none of them includes the client (src/);
#   the browser module (libs/wasm) is built for wasm32 and includes only core, itself and the
#   push-log checks of sync, whose sources it builds in;
# - inside libs/core the folders and the files of its root: errors, bytescan, binary_fields
#   < json, table, encoding, diff < crypto (the primitives), delta < model, age < sealing (the
#   record sealing over the model) < manifest, read, authority < tool; a folder or root file not
#   in the ranking is refused until it is ranked; the test support (libs/core/testing) and the
#   probe (libs/core/tool) are included only by tests, the test support and the probe itself;
# - inside libs/server the folders: root < accounts < session, web < the two programs' mains;
#   the server's test support (libs/server/testing) is included only by tests;
# - the client: core_aliases.h < crypto < repo < json_docs < services < cli < main.cc, over the
#   libraries but never the server library, which only the server programs link;
# - inside src/repo the folders: store < realms < history < review < workspace
#   < verify, bundle, sync, editing, git_import < the root of src/repo;
# - the client's test support (src/testing) is included only by tests and test programs;
# - the history caches (the record log's index and sidecar, the realm operations table, the realm
#   summaries, the content memo) and the log readers built on them are reached only through the
#   history query (repo/history/history_query.h) from outside src/repo/store and src/repo/history.
# Before looking at the tree, the rules are run on a table of known includes, each either allowed
# or refused, so that a rule that stopped refusing is caught as well as one that refuses too much.
# Prints each offending include and exits 1 when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

python3 - <<'PY'
import re, subprocess, sys

files = subprocess.check_output(["git", "ls-files", "*.cc", "*.h", "*.inc"], text=True).split()
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Includes are written from the library root (libs/) or from the client's root (src/); the first
# component names the layer.
lib_rank = {"core": 0, "platform": 1, "sync": 2, "server": 3}
wasm_may_include = {"core", "wasm"}
# The sync sources the browser module compiles in: the push log's chain and certificate checks.
wasm_may_include_files = {"sync/log_chain.h", "sync/manifest_buckets.h", "sync/payloads.h"}
client_rank = {"core_aliases.h": 0, "crypto": 1, "repo": 2, "json_docs": 3, "services": 4,
               "cli": 5, "main.cc": 6}
client_test_support = "testing"
repo_rank = {"store": 0, "realms": 1, "history": 2, "review": 3, "workspace": 4, "verify": 5,
             "bundle": 5, "sync": 5, "editing": 5, "git_import": 5}
repo_root_rank = 6
core_rank = {"errors": 0, "bytescan": 0, "binary_fields": 0, "json": 1, "table": 1, "encoding": 1,
             "diff": 1, "crypto": 2, "delta": 2, "model": 3, "age": 3, "sealing": 4,
             "manifest": 5, "read": 5, "authority": 5, "tool": 6}
core_test_support = {"testing", "tool"}
server_rank = {"root": 0, "accounts": 1, "session": 2, "web": 2}
server_mains_rank = 3
history_caches = {"repo/store/segment_index.h", "repo/store/segment_sidecar.h",
                  "repo/history/realm_ops.h", "repo/history/realm_summary.h",
                  "repo/history/history_log.h", "repo/history/content.h",
                  "repo/history/content_memo.h"}


def repo_layer(path):
    """The layer of a path under repo/, and its folder name ("" for the root of repo/)."""
    parts = path.split("/")
    if len(parts) >= 3 and parts[1] in repo_rank:
        return repo_rank[parts[1]], parts[1]
    return repo_root_rank, ""


def core_unit(path):
    """The folder of a path under core/, or for a file of its root the file's own stem."""
    parts = path.split("/")
    if len(parts) >= 3:
        return parts[1]
    stem = parts[-1].rsplit(".", 1)[0]
    return stem[:-len("_test")] if stem.endswith("_test") else stem


def server_layer(path):
    """The layer of a path under server/, and its folder name ("" for the programs' mains)."""
    parts = path.split("/")
    if len(parts) >= 3:
        return server_rank.get(parts[1]), parts[1]
    return server_mains_rank, ""


def is_test_code(path):
    name = path.rsplit("/", 1)[-1]
    return name.endswith("_test.cc") or name.endswith("_test.h") or "/testing/" in path


def check(f, inc):
    """The complaint about one include of file f, or None."""
    top = inc.split("/")[0]
    parts = f.split("/")
    if parts[0] == "libs":
        mine = parts[1]
        if top in client_rank or top == client_test_support:
            return f"libs/{mine} includes the client's {inc}"
        if mine == "wasm" and top not in wasm_may_include and inc not in wasm_may_include_files:
            return f"libs/wasm includes {inc}, which is not built for the browser module"
        if top in lib_rank and mine in lib_rank and lib_rank[top] > lib_rank[mine]:
            return f"libs/{mine} includes {inc} from a layer above it"
        if mine == "server" and top == "server":
            return check_server(f, inc)
        if mine == "core" and top == "core":
            return check_core(f, inc)
        return None
    if parts[0] != "src":
        return None
    mine = parts[1]
    if top == "server":
        return f"the client includes the server library's {inc}"
    if top == client_test_support:
        if not is_test_code(f):
            return f"{inc} is test support, for tests only"
        return None
    if mine == client_test_support or top not in client_rank or mine not in client_rank:
        return None
    if client_rank[top] > client_rank[mine]:
        return f"src/{mine} includes {inc} from a layer above it"
    if inc in history_caches and not is_test_code(f) and not (
            f.startswith("src/repo/store/") or f.startswith("src/repo/history/")):
        return f"{inc} is a history cache: ask repo/history/history_query.h"
    if mine == "repo" and top == "repo":
        my_rank, my_folder = repo_layer(f[len("src/"):])
        their_rank, their_folder = repo_layer(inc)
        if their_rank > my_rank or (their_rank == my_rank and my_folder != their_folder):
            return f"{my_folder or 'repo'} includes {inc} from a layer above it"
    return None


def check_core(f, inc):
    """The complaint about an include of core/ from a file of libs/core, or None."""
    mine, theirs = core_unit(f[len("libs/"):]), core_unit(inc)
    if mine == theirs:
        return None
    if theirs in core_test_support:
        if is_test_code(f) or mine in core_test_support:
            return None
        return f"{inc} is test support, for tests only"
    if mine == "testing":
        return None
    for unit in (mine, theirs):
        if unit not in core_rank:
            return f"core/{unit} has no place in the ranking of libs/core: rank it in this check"
    if core_rank[theirs] >= core_rank[mine]:
        return f"core/{mine} includes {inc} from a layer above or beside it"
    return None


def check_server(f, inc):
    """The complaint about an include of server/ from a file of libs/server, or None."""
    my_rank, my_folder = server_layer(f[len("libs/"):])
    their_rank, their_folder = server_layer(inc)
    if their_folder == "testing":
        return None if is_test_code(f) else f"{inc} is test support, for tests only"
    if my_folder == "testing" or my_rank is None or their_rank is None:
        return None
    if their_rank > my_rank or (their_rank == my_rank and my_folder != their_folder):
        return f"server/{my_folder or '.'} includes {inc} from a layer above it"
    return None


# (file, include, refused?)
cases = [
    ("libs/server/accounts/store.cc", "server/root/root_files.h", False),
    ("libs/server/web/web_host.cc", "server/accounts/routes.h", False),
    ("libs/server/session/push.cc", "server/root/commit.h", False),
    ("libs/server/web_main.cc", "server/web/serve.h", False),
    ("libs/server/root/commit_test.cc", "server/testing/root_fixture.h", False),
    ("libs/server/testing/serve_driver.h", "server/session/session.h", False),
    ("libs/server/root/commit.cc", "server/accounts/store.h", True),
    ("libs/server/root/access.cc", "server/session/session.h", True),
    ("libs/server/accounts/routes.cc", "server/web/page.h", True),
    ("libs/server/web/web_host.cc", "server/session/session.h", True),
    ("libs/server/session/session.cc", "server/web/web_host.h", True),
    ("libs/server/session/push.cc", "server/testing/records.h", True),
    ("libs/sync/pack.cc", "server/root/commit.h", True),
    ("libs/core/errors.cc", "platform/files.h", True),
    ("libs/core/model/keychain.h", "core/crypto/keys.h", False),
    ("libs/core/sealing/envelopes.cc", "core/model/change.h", False),
    ("libs/core/read/open.cc", "core/sealing/payloads.h", False),
    ("libs/core/manifest.cc", "core/sealing/payloads.h", False),
    ("libs/core/crypto/seal_test.cc", "core/testing/crypto_test_util.h", False),
    ("libs/core/json/json_test.cc", "core/tool/probe.h", False),
    ("libs/core/tool/probe.cc", "core/testing/json_test_types.h", False),
    ("libs/core/crypto/seal.cc", "core/sealing/payloads.h", True),
    ("libs/core/crypto/keys.h", "core/model/keychain.h", True),
    ("libs/core/model/records.cc", "core/sealing/record_ids.h", True),
    ("libs/core/model/change.cc", "core/age/age.h", True),
    ("libs/core/json/text.cc", "core/crypto/hex.h", True),
    ("libs/core/errors.cc", "core/json/text.h", True),
    ("libs/core/crypto/seal_test.cc", "core/sealing/payloads.h", True),
    ("libs/core/sealing/envelopes.cc", "core/testing/crypto_test_util.h", True),
    ("libs/core/model/keychain.cc", "core/tool/probe.h", True),
    ("libs/core/vault/box.cc", "core/crypto/keys.h", True),
    ("libs/wasm/realm_view.cc", "sync/log_chain.h", False),
    ("libs/wasm/realm_view.cc", "sync/pack.h", True),
    ("src/repo/store/store.cc", "repo/history/history_query.h", True),
    ("src/repo/sync/push.cc", "server/root/commit.h", True),
]
wrong = [(f, inc) for f, inc, refused in cases if (check(f, inc) is not None) != refused]
for f, inc in wrong:
    print(f"include guard self-check: {f} including {inc} is judged wrongly")
if wrong:
    sys.exit(1)

bad = []
for f in files:
    if not (f.startswith("libs/") or f.startswith("src/")):
        continue
    text = open(f, encoding="utf-8", errors="replace").read()
    for inc in include.findall(text):
        complaint = check(f, inc)
        if complaint:
            bad.append(f"{f}: {complaint}")
for line in bad:
    print(line)
if bad:
    print(f"include direction: {len(bad)} include(s) point upward")
    sys.exit(1)
print("include direction: ok")
PY
