#!/usr/bin/env bash
# Lists the source files that cannot share a unity batch with the rest of their target: each
# target's sources are read as one translation unit (syntax only, so it takes a minute or two),
# and every file the compiler then reports an error in defines or uses a file-local name another
# file of the target defines too. Add what it lists to cmake/unity.cmake (or give the helper a
# name of its own). Usage: scripts/check-unity.sh [BUILD_DIR] (a configured, non-unity tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build"}
[ -f "$dir/compile_commands.json" ] || cmake -S "$root" -B "$dir" -G Ninja >/dev/null
python3 - "$dir/compile_commands.json" "$root" <<'PY'
import collections, concurrent.futures, json, os, re, subprocess, sys, tempfile

entries, root = json.load(open(sys.argv[1])), sys.argv[2]
alone = set()
unity = os.path.join(root, "cmake/unity.cmake")
for line in open(unity):
    line = line.strip()
    if line.endswith(".cc") and not line.startswith("#"):
        alone.add(os.path.join(root, line))
targets = collections.defaultdict(list)
for e in entries:
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", e["command"])
    if m and e["file"].endswith(".cc") and e["file"] not in alone:
        targets[m.group(1)].append(e)

def check(target):
    files = targets[target]
    if len(files) < 2:
        return set()
    with tempfile.NamedTemporaryFile("w", suffix=".cc", delete=False) as f:
        f.writelines(f'#include "{e["file"]}"\n' for e in files)
    # The flags of the target's files, less output, dependency and code generation options.
    cmd = files[0]["command"]
    cmd = re.sub(r" -o \S+| -MD| -MT \S+| -MF \S+| -c \S+", "", cmd)
    cmd = re.sub(r" -fsanitize\S*| -O\d| -g\d?\b", "", cmd).replace("ccache ", "")
    r = subprocess.run(f"{cmd} -fsyntax-only -fmax-errors=0 -c {f.name}", shell=True,
                       cwd=files[0]["directory"], capture_output=True, text=True)
    os.unlink(f.name)
    names = {e["file"] for e in files}
    return {m for m in re.findall(r"^(/[^:\s]+\.cc):\d+:\d+: error:", r.stderr, re.M) if m in names}

with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as ex:
    found = sorted(set().union(*ex.map(check, sorted(targets))))
for path in found:
    print(os.path.relpath(path, root))
sys.exit(1 if found else 0)
PY
