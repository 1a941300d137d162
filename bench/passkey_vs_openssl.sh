#!/usr/bin/env bash
# Passkey verification on the web host against OpenSSL's own signature checks, side by side:
#   bench/passkey_vs_openssl.sh BUILD_DIR [SECONDS]
# For ES256 (ECDSA P-256) and EdDSA (Ed25519): registrations and sign-ins the account layer
# verifies per second (bench/server_passkey_bench.cc), and `openssl speed`'s verify/s for the same
# curve. A sign-in is one signature check plus reading the client data, the authenticator data
# and the stored COSE key; a registration checks no signature but builds and checks the key.
# Ratios are ours over OpenSSL's; the machine is shared, so the two run back to back twice and the
# better of each is kept.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-3}
bench="$build/bench/server_passkey_bench"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target server_passkey_bench)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/txq-passkey-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

for round in 1 2; do
  "$bench" --benchmark_filter='BM_(Register|SignIn)' --benchmark_min_time="$seconds" \
    --benchmark_format=json >"$work/ours-$round.json" 2>/dev/null
  openssl speed -seconds "$seconds" ecdsap256 ed25519 >"$work/openssl-$round.txt" 2>/dev/null
done

python3 - "$work" <<'PY'
import json, re, sys, glob
work = sys.argv[1]
ours = {}
for path in glob.glob(work + "/ours-*.json"):
    for b in json.load(open(path))["benchmarks"]:
        name = b["name"].split("/")[0].replace("BM_", "")
        per_s = 1e9 / b["cpu_time"] if b["time_unit"] == "ns" else None
        key = (name, b["label"])
        ours[key] = max(ours.get(key, 0), per_s)
theirs = {}
for path in glob.glob(work + "/openssl-*.txt"):
    for line in open(path):
        m = re.search(r"\((nistp256|Ed25519)\)\s+\S+\s+\S+\s+\S+\s+(\S+)", line)
        if m:
            label = "ES256" if m.group(1) == "nistp256" else "EdDSA"
            theirs[label] = max(theirs.get(label, 0), float(m.group(2)))
print("%-22s %12s %16s %8s" % ("", "ours /s", "openssl verify/s", "ratio"))
for label in ("ES256", "EdDSA"):
    for name in ("Register", "SignIn"):
        o = ours.get((name, label))
        t = theirs.get(label)
        if o is None or t is None:
            continue
        print("%-22s %12.0f %16.0f %8.2f" % (name + " " + label, o, t, o / t))
PY
