#!/usr/bin/env bash
# What accounts cost txq-web's pages, side by side with the same pages of the same host without
# an account layer:
#   bench/web_accounts.sh BUILD_DIR
# BUILD_DIR holds the built txq, txq-serve, txq-web and make_history
# (ninja -C BUILD_DIR txq txq-serve txq-web make_history).
#
# A public realm of CHANGES changes (default 1000, bench/make_history) is pushed with the real txq
# push. ACCOUNTS account files (default 10000) each link one key; one more account, registered
# through the real passkey routes with the independent WebAuthn writer (tests/peers), links 100
# keys (one of them the pusher's, so every row of the realm and log pages carries a badge), holds
# a browser device and 100 pasted grants, and is signed in. With curl's whole-response time
# (mean of RUNS warm requests):
#   the account data the account page loads (GET /account/device) and the account page
#   the index page signed in (viewer keys) and signed out
#   the realm page and the log page with attribution over every account
# against the index, realm and log pages with accounts.json absent.
set -euo pipefail

build=$(cd "${1:?usage: bench/web_accounts.sh BUILD_DIR}" && pwd)
changes=${CHANGES:-1000}
accounts=${ACCOUNTS:-10000}
runs=${RUNS:-10}
src=$(cd "$(dirname "$0")/.." && pwd)
txq="$build/src/txq"
web="$build/src/txq-web"
make_history="$build/bench/make_history"
for tool in "$txq" "$build/src/txq-serve" "$web" "$make_history"; do
  [ -x "$tool" ] || {
    echo "$tool is missing: ninja -C $build txq txq-serve txq-web make_history" >&2
    exit 1
  }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/txq-web-accounts-bench-XXXXXX")
web_pid=""
cleanup() {
  if [ -n "$web_pid" ]; then kill "$web_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export TXQ_DEVICE_AUTOENROLL=0 NO_COLOR=1 TXQ_SERVE_BIN="$build/src/txq-serve" HOME="$work"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
origin="http://localhost:$port"
server="$work/server"
mkdir -p "$server"
printf '{"open": true}' >"$server/authz.json"
printf '{"unlimited": true}' >"$server/quota.json"
start_web() {
  "$web" --root "$server" --listen "127.0.0.1:$port" 2>/dev/null &
  web_pid=$!
  for _ in $(seq 200); do curl -fsS -o /dev/null "$base/" 2>/dev/null && return 0; sleep 0.05; done
  echo "txq-web does not answer" >&2
  exit 1
}
stop_web() { kill "$web_pid"; wait "$web_pid" 2>/dev/null || true; web_pid=""; }
# mean_ms URL [COOKIE]: the mean whole-response time of RUNS warm GETs, after one more.
mean_ms() {
  local i
  for i in $(seq 0 "$runs"); do
    curl -fsS -o /dev/null ${2:+-H "Cookie: txq_session=$2"} ${3:+-H "Txq-Page-Key: $3"} \
      -w '%{time_total}\n' "$1"
  done | tail -n +2 | awk '{ t += $1 } END { printf "%.3f", t * 1000 / NR }'
}

echo "== a public realm of $changes changes"
hist="$work/hist"
mkdir -p "$hist"
(cd "$hist" && "$txq" init >/dev/null && "$txq" remote add origin "local://$server" >/dev/null)
"$make_history" "$hist" 0 "$changes" 100 >/dev/null
(cd "$hist" && "$txq" push >/dev/null)
repo_id=$(cd "$hist" && "$txq" --json info | sed -n 's/^  "repo_id": "\(repo-[^"]*\)",\{0,1\}$/\1/p')
realm_id=$(basename "$(dirname "$(grep -l '"public"' "$server/repos/$repo_id"/realms/*/realm.json)")")
pusher=$(sed -n 's/^  "verify_key": "\([^"]*\)",\{0,1\}$/\1/p' "$hist/.txq/identity.json")
realm="$base/repo/$repo_id/realm/$realm_id"

echo "== without accounts"
start_web
plain_index=$(mean_ms "$base/")
plain_realm=$(mean_ms "$realm")
plain_log=$(mean_ms "$realm/log")
stop_web

echo "== $accounts accounts and one with 100 keys and 100 grants"
printf '{"enabled": true, "origin": "%s"}' "$origin" >"$server/accounts.json"
start_web
# Registration through the routes, with a passkey the WebAuthn writer makes.
token=$(BASE="$base" ORIGIN="$origin" PEER="$src/tests/peers/webauthn_peer.py" python3 - <<'PY'
import json, os, subprocess, urllib.request
base = os.environ["BASE"]
def post(path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(req) as r:
        return json.load(r), r.headers.get("Set-Cookie", "")
options, _ = post("/account/register/options", {"name": "Bench"})
ask = {"op": "register", "alg": -8, "challenge": options["challenge"], "origin": os.environ["ORIGIN"],
       "rp_id": "localhost", "cred_id": "bench", "counter": 0}
peer = subprocess.run(["/usr/bin/python3", os.environ["PEER"]], input=json.dumps(ask) + "\n",
                      capture_output=True, text=True, check=True)
response = json.loads(peer.stdout)["response"]
signed_in, cookie = post("/account/register/finish", {"challenge": options["challenge"], "credential": response})
print(cookie.split(";")[0].split("=", 1)[1], signed_in["page_key"])
PY
)
read -r token page_key <<<"$token"
ACCOUNTS="$accounts" DIR="$server/accounts" PUSHER="$pusher" python3 - <<'PY'
import base64, json, os, uuid
d = os.environ["DIR"]
key = lambda i: base64.b64encode(i.to_bytes(32, "big")).decode().rstrip("=")
[path] = [os.path.join(d, f) for f in os.listdir(d) if f.endswith(".json")]
heavy = json.load(open(path))
heavy["linked_keys"] = [{"verify_key": os.environ["PUSHER"], "linked_at": 1700000000}] + [
    {"verify_key": key(10**9 + i), "linked_at": 1700000000} for i in range(99)]
heavy["browser_device"] = {"public_key": "age1" + "q" * 58, "recipient_id": "r" * 64,
                           "created_at": 1700000000,
                           "slots": [{"kind": "passphrase", "blob": "b" * 400}]}
heavy["realm_grants"] = [{"realm_id": "realm-" + str(uuid.UUID(int=i)), "blob": "g" * 600,
                          "added_at": 1700000000} for i in range(100)]
json.dump(heavy, open(path, "w"), indent=2)
for i in range(int(os.environ["ACCOUNTS"])):
    a = {"id": "account-%s" % uuid.UUID(int=i + 1), "name": "Person %d" % i,
         "created_at": 1700000000,
         "credentials": [{"credential_id": "c%d" % i, "public_key": "k", "algorithm": -8,
                          "sign_count": 0, "prf_supported": False, "prf_salt": "s",
                          "created_at": 1700000000}],
         "linked_keys": [{"verify_key": key(i), "linked_at": 1700000000}]}
    with open(os.path.join(d, a["id"] + ".json"), "w") as f:
        json.dump(a, f, indent=2)
PY
curl -fsS -H "Cookie: txq_session=$token" "$realm" | grep -q '<span class="kind">Bench</span>' ||
  { echo "the realm page shows no badge" >&2; exit 1; }
device=$(mean_ms "$base/account/device" "$token" "$page_key")
account_page=$(mean_ms "$base/account" "$token")
index_in=$(mean_ms "$base/" "$token")
index_out=$(mean_ms "$base/")
realm_in=$(mean_ms "$realm" "$token")
log_in=$(mean_ms "$realm/log" "$token")
device_bytes=$(curl -fsS -H "Cookie: txq_session=$token" -H "Txq-Page-Key: $page_key" \
  "$base/account/device" | wc -c)
stop_web

echo
printf '%-60s %12s %12s %8s\n' case accounts "no accounts" ratio
row() { printf '%-60s %10sms %10sms %8s\n' "$1" "$2" "$3" "$(awk "BEGIN { printf \"%.2f\", $2 / $3 }")"; }
row "account data, 100 keys + 100 grants ($device_bytes B) vs index" "$device" "$plain_index"
row "account page, signed in vs index" "$account_page" "$plain_index"
row "index, signed in with 100 keys" "$index_in" "$plain_index"
row "index, signed out" "$index_out" "$plain_index"
row "realm page ($changes changes), badges over $accounts accounts" "$realm_in" "$plain_realm"
row "log page, badges over $accounts accounts" "$log_in" "$plain_log"
