#!/usr/bin/env bash
# The browser module against the native client, side by side on one machine:
#   bench/wasm_open_bench.sh BUILD_DIR [CHANGES...]     (default: 1000 10000 100000)
# BUILD_DIR holds the built txq, txq-serve, bench/make_history and wasm/ (the module):
#   ninja -C BUILD_DIR txq txq-serve txq-web make_history tessal_wasm_module
#
# For each size, a private realm of that many changes (bench/make_history, one small file edited
# per change) is pushed to a local server root, and a browser device made by the module is granted
# the realm by `txq keychain grant --export`. Then:
#   txq log         `txq log --realm bench` with .txq/cache removed before each run, so that every
#                   change is read, decrypted and its signature checked (on all cores), and the
#                   same pinned to one core (taskset), as the module under Node.js has one thread;
#   module          the realm's segment file opened by the module under Node.js (RealmView, its
#                   summary and first pages, on one thread: Node.js has no Web Workers), from the
#                   grant's entry;
# each the best of RUNS runs (default 3), with the module's peak memory; and
#   page            the private realm page served by txq-web, in headless Debian chromium: from the
#                   start of the page load to the rendered realm (its newest changes), unlocking the
#                   device with the account's passkey (a virtual authenticator), the records read
#                   and checked in the page's workers as they arrive (bench/wasm/page_open.mjs;
#                   one run); "files": to the files at the heads, shown once every change is
#                   decrypted; "again" and "again files": a second unlock on that page, with the
#                   passphrase, which holds the records and what it found in them (nothing newer
#                   has been pushed); "reload" and "reload files": one after the page is loaded
#                   again, from the records the browser kept between visits; "kdf": the
#                   passphrase's key derivation, part of every passphrase unlock; "reload load":
#                   from the start of that page load to the unlock offered; "passkey" and
#                   "passkey load": the same for one more visit unlocked with the passkey.
# Then the size of the module and its glue, and Ed25519 verifications per second in the module
# and in @noble/curves under Node.js.
set -euo pipefail
build=$(cd "${1:?usage: bench/wasm_open_bench.sh BUILD_DIR [CHANGES...]}" && pwd)
shift
sizes=("$@")
if [ ${#sizes[@]} -eq 0 ]; then sizes=(1000 10000 100000); fi
root=$(cd "$(dirname "$0")/.." && pwd)
txq="$build/src/txq"
serve="$build/src/txq-serve"
web="$build/src/txq-web"
make_history="$build/bench/make_history"
wasm="$build/wasm"
for tool in "$txq" "$serve" "$web" "$make_history" "$wasm/tessal_wasm_bg.wasm" /usr/bin/chromium \
  "$root/tests/web/node_modules/playwright-core"; do
  if [ ! -e "$tool" ]; then
    echo "$tool is missing: ninja -C $build txq txq-serve txq-web make_history" \
      "tessal_wasm_module; scripts/setup.sh for chromium and playwright-core" >&2
    exit 1
  fi
done

source "$root/bench/web_env.sh"
bench_work txq-wasm-bench
export HOME="$work" TXQ_SERVE_BIN="$serve" TXQ_KEYRING_FILE="$work/keyring.json"
export TXQ_DEVICE_AUTOENROLL=0 GIT_AUTHOR_NAME="Bench Mark" GIT_AUTHOR_EMAIL="bench@example.org"
# Grants come from an encrypted keychain: each repository's is locked to this SSH key.
export TXQ_KEYCHAIN_IDENTITY="$work/id_owner"
ssh-keygen -q -t ed25519 -N '' -C owner -f "$work/id_owner"
unset NO_COLOR TERM TXQ_WELLKNOWN_BASE

runs=${RUNS:-3}

# Seconds of the fastest of $runs runs of a command, and its peak resident memory then (MB).
best_of_runs() {
  local best="" best_mem="" t m
  for _ in $(seq "$runs"); do
    if [ -n "${before_each:-}" ]; then eval "$before_each"; fi
    /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" > /dev/null 2>&1
    read -r t m < "$work/time.txt"
    if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; best_mem=$m; fi
  done
  echo "$best $((best_mem / 1024))"
}

printf '%-8s  %11s  %11s  %11s  %8s  %8s  %10s  %10s  %8s  %8s  %8s  %13s  %8s  %14s  %6s  %13s  %9s  %14s\n' \
  changes "txq log s" "1-core s" "module s" "ratio" "ratio 1c" "module MB" "records MB" "page s" \
  "files s" "again s" "again files s" "reload s" "reload files s" "kdf s" "reload load s" \
  "passkey s" "passkey load s"
for n in "${sizes[@]}"; do
  dir="$work/n$n"
  mkdir -p "$dir/server"
  echo '{"open":true}' > "$dir/server/authz.json"
  echo '{"unlimited":true}' > "$dir/server/quota.json"
  (cd "$dir" && "$txq" init repo > /dev/null)
  repo="$dir/repo"
  (cd "$repo" && "$txq" realm create bench --private > /dev/null)
  "$make_history" "$repo" 0 "$n" 100 bench > /dev/null 2>&1
  (cd "$repo" && "$txq" remote add origin "local://$dir/server" > /dev/null &&
    "$txq" push > /dev/null &&
    "$txq" keychain lock --recipient "$work/id_owner.pub" > /dev/null)
  realm_id=$(cd "$repo" && "$txq" --json realm list |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{
      console.log(JSON.parse(s).realms.find(r=>r.name==="bench").id)})')
  repo_id=$(cd "$repo" && "$txq" --json info | node -e 'let s="";process.stdin.on("data",d=>s+=d)
    .on("end",()=>console.log(JSON.parse(s).repo_id))')
  realm_dir="$dir/server/repos/$repo_id/realms/$realm_id"

  # A device of the module, granted the realm; its entry is what the viewer page opens with.
  browser_device "$wasm" "$repo" bench "$dir"
  node --input-type=module -e "
    import init, * as tw from '$wasm/tessal_wasm.js';
    import fs from 'node:fs';
    await init();
    const grant = JSON.parse(fs.readFileSync('$dir/grant.json', 'utf8'));
    const device = JSON.parse(fs.readFileSync('$dir/device.json', 'utf8'));
    fs.writeFileSync('$dir/entry.json', tw.unwrap_grant(grant.blob, device.secret));
    const intro = JSON.parse(fs.readFileSync('$realm_dir/realm.json', 'utf8'));
    fs.writeFileSync('$dir/manifest.txt', intro.sealed_manifest ?? '');"

  before_each="rm -rf '$repo/.txq/cache'"
  read -r native _ < <(cd "$repo" && best_of_runs "$txq" log --realm bench)
  read -r native1 _ < <(cd "$repo" && best_of_runs taskset -c 0 "$txq" log --realm bench)
  before_each=""
  best="" best_line=""
  for _ in $(seq "$runs"); do
    line=$(node "$root/bench/wasm/open_realm.mjs" "$wasm" "$realm_dir/segment.txqs" \
      "$dir/entry.json" "$dir/manifest.txt")
    t=$(node -e "console.log(JSON.parse(process.argv[1]).seconds)" "$line")
    if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; best_line=$line; fi
  done
  read -r changes mem records < <(node -e "const d=JSON.parse(process.argv[1]);
    console.log(d.changes, d.module_memory_mb, d.records_mb)" "$best_line")
  if [ "$changes" != "$n" ]; then
    echo "the module listed $changes changes, not $n" >&2
    exit 1
  fi

  # The page: txq-web with accounts on, so that the private realm page carries the viewer.
  # The page: txq-web with accounts on at a localhost origin (passkeys need a domain name), so
  # that the private realm page carries the viewer and the member's device is the host's answer.
  port=$(free_port)
  echo "{\"enabled\": true, \"origin\": \"http://localhost:$port\"}" > "$dir/server/accounts.json"
  "$web" --root "$dir/server" --listen "127.0.0.1:$port" 2> "$dir/web.log" &
  web_pid=$!
  for _ in $(seq 100); do grep -q serving "$dir/web.log" && break; sleep 0.1; done
  page_line=$(node "$root/bench/wasm/page_open.mjs" "$wasm" "http://localhost:$port" "$repo_id" \
    "$realm_id" "$dir/device.json" "$dir/grant.json")
  kill "$web_pid"
  wait "$web_pid" || true
  read -r page_changes page_s files_s again_s again_files_s reload_s reload_files_s kdf_s load_s \
    passkey_s passkey_load_s < <(node -e "
    const d = JSON.parse(process.argv[1]);
    const s = (x) => x.toFixed(3);
    console.log(d.changes, s(d.load_to_rendered_s), s(d.load_to_files_s), s(d.unlock_again_s),
                s(d.unlock_again_files_s), s(d.reload_unlock_s), s(d.reload_unlock_files_s),
                s(d.passphrase_kdf_s), s(d.reload_controls_s), s(d.passkey_unlock_s),
                s(d.passkey_controls_s))" "$page_line")
  if [ "$page_changes" != "$n" ]; then
    echo "the page listed $page_changes changes, not $n" >&2
    exit 1
  fi
  printf '%-8s  %11s  %11s  %11s  %7.2fx  %7.2fx  %10s  %10s  %8s  %8s  %8s  %13s  %8s  %14s  %6s  %13s  %9s  %14s\n' \
    "$n" "$native" "$native1" \
    "$best" "$(awk "BEGIN { print $best / $native }")" "$(awk "BEGIN { print $best / $native1 }")" \
    "$mem" "$records" "$page_s" "$files_s" "$again_s" "$again_files_s" "$reload_s" \
    "$reload_files_s" "$kdf_s" "$load_s" "$passkey_s" "$passkey_load_s"
  rm -rf "$dir"
done

wasm_bytes=$(stat -c %s "$wasm/tessal_wasm_bg.wasm")
glue_bytes=$(stat -c %s "$wasm/tessal_wasm.js")
echo "module size: tessal_wasm_bg.wasm $wasm_bytes bytes + tessal_wasm.js $glue_bytes bytes =" \
  "$((wasm_bytes + glue_bytes)) bytes (budget 1572864)"
echo "Ed25519 verifications per second under Node.js:"
node --no-warnings "$root/bench/wasm/verify_rate.mjs" "$wasm"
