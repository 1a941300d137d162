#!/usr/bin/env bash
# txq-web against Debian's cgit on the same history, side by side:
#   bench/web_vs_cgit.sh BUILD_DIR
# BUILD_DIR holds the built txq, txq-serve, txq-web, make_history, crypto_bench and the browser
# module (ninja -C BUILD_DIR txq txq-serve txq-web make_history crypto_bench tessal_wasm_module).
#
# One public realm grows to each size of SIZES (default "1000 10000 100000" changes) through
# bench/make_history (change 0 puts 100 small files, every later change edits one), and is pushed
# to a server root with the real txq push; git gets the same versions and messages through
# `git fast-import`. Both servers sit behind the same nginx on loopback, as a site would run them:
# txq-web through proxy_pass, cgit as deployed (CGI under fcgiwrap, its cache off, its stylesheet,
# logo and icon served by nginx as static files) with max-commit-count at 100, so that its log page
# lists as many changes as the first page of txq-web's realm page. At each size, with curl's time
# to first byte and whole response (RUNS interleaved rounds, one request to each side per round;
# min and median):
#   realm page           vs  cgit's log page
#   newest change's page vs  cgit's commit page of the branch head
#   tree page of hist/   vs  cgit's tree of hist/
#   one file             vs  cgit's plain view of it
# each warm (after a first request) and cold (the first request after starting the server).
# At each size also: Chromium's time to an interactive and to a loaded realm page against cgit's
# log page (bench/web_chromium.mjs, headless Debian chromium, its cache off); the index's mean and
# slowest answer while a first visit after a start opens the realm (txq-web, and cgit's
# repository list while its log page is built, then on to as many answers); the realm page right
# after one more push against cgit's log page right after the same change is committed (RUNS
# rounds; the cached realm is extended by the appended lines);
# with PUSHES set, the push log page again once the log holds that many entries, against itself
# before; txq-web's peak resident memory holding the realm; the first visit ever (nothing kept of
# an earlier open) against one signature check per change spread over the cores, in wall time and
# in txq-web's processor time against the checks alone (RUNS of them, min and median); the first
# visit after each of RUNS restarts against the warm visit after it; and the cold open against the
# time one signature check per change takes on one core (crypto_bench).
# A private realm of as many changes, in a repository of its own on the same server root, is
# opened in the viewer of its page (bench/wasm/page_open.mjs, txq-web with accounts on, a browser
# device enrolled with a virtual passkey): a later visit, from the start of the page load to the
# newest changes shown, the unlock with the passkey and the member's touch aside, against cgit's
# log page loaded; the next visit after one more change is pushed to the realm, to the newest
# change shown and to the files (RUNS rounds, each push and visit followed by a load of cgit's log
# page, min and median), with the main-thread tasks over 50 ms and the bytes the host sent for it
# (from the proxy's access log) against cgit's log page with its assets; and the first
# unlock in that browser, which checks every change's signature, against one signature check per
# change on one core.
# The end prints one table with txq-web's and cgit's figures and their ratio.
set -euo pipefail

build=$(cd "${1:?usage: bench/web_vs_cgit.sh BUILD_DIR}" && pwd)
sizes=${SIZES:-"1000 10000 100000"}
runs=${RUNS:-5}
# Processes that keep cores busy at normal priority while a first visit opens the realm (BUSY,
# default none), and the cores txq-web may use.
busy=${BUSY:-0}
# The push log grown to this many entries (default none) for a second reading of its page.
more_pushes=${PUSHES:-0}
cores=$(nproc)
txq="$build/src/txq"
serve="$build/src/txq-serve"
web="$build/src/txq-web"
make_history="$build/bench/make_history"
crypto_bench="$build/bench/crypto_bench"
wasm="$build/wasm"
for tool in "$txq" "$serve" "$web" "$make_history" "$crypto_bench" "$wasm/tessal_wasm_bg.wasm"; do
  [ -e "$tool" ] || {
    echo "$tool is missing: ninja -C $build txq txq-serve txq-web make_history crypto_bench" \
      "tessal_wasm_module" >&2
    exit 1
  }
done
[ -d "$(dirname "$0")/../tests/web/node_modules/playwright-core" ] || {
  echo "playwright-core is missing from tests/web (scripts/setup.sh)" >&2
  exit 1
}
for tool in /usr/lib/cgit/cgit.cgi /usr/sbin/fcgiwrap /usr/sbin/nginx /usr/bin/chromium node curl git; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

source "$(dirname "$0")/web_env.sh"
bench_work txq-web-bench
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=gc.auto GIT_CONFIG_VALUE_0=0
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
export TXQ_DEVICE_AUTOENROLL=0 NO_COLOR=1 TXQ_SERVE_BIN="$serve" HOME="$work"
# The private realm's grant comes from a keychain locked to this SSH key.
export TXQ_KEYRING_FILE="$work/keyring.json" TXQ_KEYCHAIN_IDENTITY="$work/id_owner"
ssh-keygen -q -t ed25519 -N '' -C owner -f "$work/id_owner"
results="$work/results.tsv"
: >"$results"

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
# note CASE SIZE TXQ CGIT UNIT
# (also to RESULTS_OUT as each figure is had, when set: a long run cut short keeps what it measured)
note() {
  printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"
  if [ -n "${RESULTS_OUT:-}" ]; then printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$RESULTS_OUT"; fi
}

# stats FILE COLUMN: "min median" of a column of numbers.
stats() {
  sort -g -k"$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3f %.3f\n", v[1], m }'
}
# rounds WEB_URL CGIT_URL: RUNS rounds, each one fetch of WEB_URL then one of CGIT_URL (the sides
# take turns, so a machine that gets busier or quieter meanwhile weighs on both alike), as
# "web-first-min web-first-median web-whole-min web-whole-median web-bytes" and the same for
# cgit, one line each.
rounds() {
  local i
  for i in $(seq "$runs"); do fetch "$1" >>"$work/rounds-web"; fetch "$2" >>"$work/rounds-cgit"; done
  for side in web cgit; do
    echo "$(stats "$work/rounds-$side" 1) $(stats "$work/rounds-$side" 2) $(awk 'END { print $3 }' \
      "$work/rounds-$side")"
    rm -f "$work/rounds-$side"
  done
}
# cpu_ms PID: the processor time the process has had so far, user and system, in milliseconds.
cpu_ms() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1000 / hz }' "/proc/$1/stat"
}
# spin_start / spin_stop: BUSY processes that spin at normal priority.
spinners=()
spin_start() {
  local i
  for i in $(seq "$busy"); do
    sh -c 'while :; do :; done' &
    spinners+=($!)
    pids+=($!)
  done
}
spin_stop() {
  local p
  for p in "${spinners[@]}"; do kill "$p" 2>/dev/null || true; done
  spinners=()
}
# page_bytes URL ASSET...: the bytes of a page and of the assets it loads.
page_bytes() {
  local total=0 url n
  for url in "$@"; do
    n=$(curl -fsS -o /dev/null -w '%{size_download}' "$url")
    total=$((total + n))
  done
  echo "$total"
}
# index_during INDEX PAGE [COUNT]: "mean slowest count" of the whole answers for INDEX, asked
# again and again by one client while another asks for PAGE once, and then on until COUNT
# answers were had: the slowest of many answers is slower than the slowest of a few on a busy
# machine, so both servers' slowest are taken over as many answers.
index_during() {
  local stop="$work/stop" loop
  rm -f "$stop"
  (while [ ! -e "$stop" ]; do fetch "$1"; done) >"$work/index-times" &
  loop=$!
  sleep 0.2
  fetch "$2" >/dev/null
  touch "$stop"
  wait "$loop"
  while [ "$(wc -l <"$work/index-times")" -lt "${3:-0}" ]; do fetch "$1"; done >>"$work/index-times"
  awk '{ t += $2; if ($2 > m) m = $2 } END { printf "%.3f %.3f %d\n", t / NR, m, NR }' \
    "$work/index-times"
}

# ---- the two servers ---------------------------------------------------------------------------
server="$work/server"
mkdir -p "$server"
printf '{"open": true}' >"$server/authz.json"
printf '{"unlimited": true}' >"$server/quota.json"
web_port=$(free_port)     # txq-web itself
proxy_port=$(free_port)   # nginx in front of it
web_pid=""
start_web() {
  "$web" --root "$server" --listen "127.0.0.1:$web_port" 2>/dev/null &
  web_pid=$!
  pids+=("$web_pid")
  wait_http "http://127.0.0.1:$web_port/.well-known/tessal-remote-key" || true
}
stop_web() { kill "$web_pid"; wait "$web_pid" 2>/dev/null || true; }

cgit_port=$(free_port)
cat >"$work/cgitrc" <<CGITRC
cache-size=0
css=/cgit.css
logo=/cgit.png
favicon=/favicon.ico
virtual-root=/
enable-index-links=0
max-commit-count=100
repo.url=hist
repo.path=$work/hist/.git
CGITRC
{
  nginx_head
  cat <<NGINX
  fastcgi_buffering off;
  log_format sent '\$request_uri \$status \$bytes_sent';
  server {
    listen 127.0.0.1:$proxy_port;
    access_log $work/nginx/web-access.log sent;
    location / {
      proxy_pass http://127.0.0.1:$web_port;
      proxy_http_version 1.1;
      proxy_set_header Host \$host:\$server_port;
    }
  }
  server {
    listen 127.0.0.1:$cgit_port;
    location ~ ^/(cgit\.css|cgit\.png|favicon\.ico)\$ {
      root /usr/share/cgit;
    }
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME /usr/lib/cgit/cgit.cgi;
      fastcgi_param PATH_INFO \$uri;
      fastcgi_param QUERY_STRING \$args;
      fastcgi_param CGIT_CONFIG $work/cgitrc;
      fastcgi_pass unix:$work/fcgiwrap.sock;
    }
  }
}
NGINX
} >"$work/nginx/nginx.conf"
fcgi_pid=""
start_cgit() {
  rm -f "$work/fcgiwrap.sock"
  /usr/sbin/fcgiwrap -c 1 -s "unix:$work/fcgiwrap.sock" &
  fcgi_pid=$!
  pids+=("$fcgi_pid")
  for _ in $(seq 100); do [ -S "$work/fcgiwrap.sock" ] && break; sleep 0.05; done
  chmod 0777 "$work" "$work/fcgiwrap.sock"
}
stop_cgit() { kill "$fcgi_pid"; wait "$fcgi_pid" 2>/dev/null || true; }
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -g 'daemon off; user root;' &
pids+=($!)

# ---- the history -------------------------------------------------------------------------------
hist="$work/hist"
mkdir -p "$hist"
(cd "$hist" && "$txq" init >/dev/null && "$txq" remote add origin "local://$server" >/dev/null)
git -C "$hist" init -q -b master
printf '.txq/\n.txqignore\n' >>"$hist/.git/info/exclude"
priv="$work/priv"
mkdir -p "$priv"
(cd "$priv" && "$txq" init >/dev/null && "$txq" realm create secrets --private >/dev/null &&
  "$txq" remote add origin "local://$server" >/dev/null)

# git_stream FROM TO: make_history's versions and messages for changes FROM..TO-1.
git_stream() {
  python3 "$(dirname "$0")/git_history_stream.py" "$1" "$2" 100
}

"$crypto_bench" --benchmark_filter='BM_Ed25519Verify$' --benchmark_format=json >"$work/crypto.json"
verify_ns=$(python3 -c '
import json, sys
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
b = json.load(open(sys.argv[1]))["benchmarks"][0]
print(b["real_time"] * scale[b["time_unit"]])' "$work/crypto.json")

# realm_changes: the change records of the public realm on the server root.
realm_changes() {
  grep -c '"record_type":"change"' "$server/repos/$repo_id/realms/$realm_id/segment.txqs"
}

made=0
priv_extra=0  # the changes pushed to the private realm by its viewer's visits
repo_id=""
realm_id=""
priv_repo_id=""
priv_realm_id=""
for size in $sizes; do
  echo "== growing the history to $size changes"
  made_before=$made
  log_bytes=""
  "$make_history" "$hist" "$made" "$size" 100 >/dev/null
  git_stream "$made" "$size" |
    GLIBC_TUNABLES=glibc.malloc.top_pad=536870912 git -C "$hist" fast-import --quiet
  git -C "$hist" reset -q --hard
  made=$size
  started=$(date +%s.%N)
  (cd "$hist" && "$txq" push >/dev/null)
  echo "push of $size changes: $(calc "($(date +%s.%N) - $started) * 1000") ms"
  if [ -z "$repo_id" ]; then
    repo_id=$(cd "$hist" && "$txq" --json info | sed -n 's/^  "repo_id": "\(repo-[^"]*\)",\{0,1\}$/\1/p')
    realm_id=$(basename "$(dirname "$(grep -l '"public"' "$server/repos/$repo_id"/realms/*/realm.json)")")
  fi
  "$make_history" "$priv" "$made_before" "$size" 100 secrets >/dev/null
  (cd "$priv" && "$txq" push >/dev/null)
  if [ -z "$priv_repo_id" ]; then
    (cd "$priv" && "$txq" keychain lock --recipient "$work/id_owner.pub" >/dev/null)
    priv_repo_id=$(cd "$priv" && "$txq" --json info | sed -n 's/^  "repo_id": "\(repo-[^"]*\)",\{0,1\}$/\1/p')
    priv_realm_id=$(cd "$priv" && "$txq" --json realm list | node -e 'let s = "";
      process.stdin.on("data", (d) => s += d).on("end", () =>
        console.log(JSON.parse(s).realms.find((r) => r.name === "secrets").id))')
    browser_device "$wasm" "$priv" secrets "$work"
  fi

  base="http://127.0.0.1:$proxy_port/repo/$repo_id/realm/$realm_id"
  # The changes the realm holds for its cold open: SIZE and what earlier sizes pushed beyond it.
  cold_changes=$(realm_changes)
  cgit="http://127.0.0.1:$cgit_port/hist"
  # The newest change in both: the realm page's first row, and the branch head's commit page.
  start_web
  change=$(curl -fsS "$base" | grep -o '/change/[^"]*' | sed -n 1p)
  stop_web
  pages=("realm page vs log page|$base|$cgit/log/"
         "change page vs commit page|$base$change|$cgit/commit/"
         "tree page vs tree|$base/tree/hist|$cgit/tree/hist"
         "one file vs plain|$base/file/hist/f042.txt|$cgit/plain/hist/f042.txt")
  for entry in "${pages[@]}"; do
    IFS='|' read -r name web_url cgit_url <<<"$entry"
    # Cold: the first request after each server starts.
    start_web
    read -r wf wt wb < <(fetch "$web_url")
    stop_web
    start_cgit
    read -r cf ct cb < <(fetch "$cgit_url")
    note "$name, cold, first byte" "$size" "$wf" "$cf" ms
    note "$name, cold, whole" "$size" "$wt" "$ct" ms
    start_web
    fetch "$web_url" >/dev/null
    fetch "$cgit_url" >/dev/null
    { read -r wfmin wfmed wtmin wtmed wb; read -r cfmin cfmed ctmin ctmed cb; } < <(rounds \
      "$web_url" "$cgit_url")
    note "$name, warm, first byte, min" "$size" "$wfmin" "$cfmin" ms
    note "$name, warm, first byte, median" "$size" "$wfmed" "$cfmed" ms
    note "$name, warm, whole, min" "$size" "$wtmin" "$ctmin" ms
    note "$name, warm, whole, median" "$size" "$wtmed" "$ctmed" ms
    cb=$(page_bytes "$cgit_url" "http://127.0.0.1:$cgit_port/cgit.css" \
      "http://127.0.0.1:$cgit_port/cgit.png" "http://127.0.0.1:$cgit_port/favicon.ico")
    note "$name, bytes (cgit with its stylesheet, logo, icon)" "$size" "$wb" "$cb" B
    [ -n "${log_bytes:-}" ] || log_bytes=$cb
    stop_web
    stop_cgit
  done
  # Chromium's time to a usable page: the realm page and cgit's log page, both warm.
  start_web
  start_cgit
  fetch "$base" >/dev/null
  fetch "$cgit/log/" >/dev/null
  node "$(dirname "$0")/web_chromium.mjs" "$runs" "$base" "$cgit/log/" >"$work/chromium"
  read -r wi wl _ < <(sed -n 1p "$work/chromium")
  read -r ci cl _ < <(sed -n 2p "$work/chromium")
  note "realm page vs log page in Chromium, interactive" "$size" "$wi" "$ci" ms
  note "realm page vs log page in Chromium, loaded" "$size" "$wl" "$cl" ms
  stop_web
  stop_cgit
  # The private realm in the viewer of its page, against the same log page.
  printf '{"enabled": true, "origin": "http://localhost:%s"}' "$proxy_port" >"$server/accounts.json"
  start_web
  # After those visits one more change is pushed to the private realm and the page visited again.
  priv_push="cd '$priv' && echo $size >later-$size.txt && '$txq' record -m 'Later $size' \
    --realm secrets later-$size.txt >/dev/null && '$txq' push >/dev/null"
  # The visits after a push take turns with loads of cgit's log page (RUNS rounds).
  start_cgit
  ROUNDS=$runs node "$(dirname "$0")/wasm/page_open.mjs" "$wasm" "http://localhost:$proxy_port" \
    "$priv_repo_id" "$priv_realm_id" "$work/device.json" "$work/grant.json" "$priv_push" \
    "$work/nginx/web-access.log" "$cgit/log/" >"$work/viewer"
  stop_cgit
  stop_web
  rm -rf "$server/accounts.json" "$server/accounts"
  read -r viewer_changes viewer_later viewer_first push_newest push_files push_cgit push_tasks \
    push_bytes < <(node -e '
    const d = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const ms = (s) => (s * 1000).toFixed(3);
    // "min/median" of a list of seconds, in milliseconds.
    const stats = (list) => {
      const s = [...list].sort((a, b) => a - b);
      return ms(s[0]) + "/" + ms(s[(s.length - 1) >> 1]);
    };
    console.log(d.changes, ms(d.passkey_controls_s + d.passkey_unlock_s),
                ms(d.unlock_to_rendered_s), stats(d.after_push_newest_s),
                stats(d.after_push_files_s), stats(d.cgit_log_loaded_s),
                d.after_push_long_tasks_ms.length === 0 ? "none" : d.after_push_long_tasks_ms.join(","),
                Math.max(...d.after_push_bytes))' "$work/viewer")
  if [ "$viewer_changes" != $((size + priv_extra)) ]; then
    echo "the viewer listed $viewer_changes changes, not $((size + priv_extra))" >&2
    exit 1
  fi
  # Each of the RUNS visits after a push pushed one change to the private realm.
  priv_extra=$((priv_extra + runs))
  note "private realm viewer, later visit (passkey) vs log page loaded" "$size" "$viewer_later" \
    "$cl" ms
  for at in min median; do
    i=1
    [ "$at" = min ] || i=2
    note "private realm viewer, after one push, newest shown vs log page loaded, $at" "$size" \
      "$(cut -d/ -f$i <<<"$push_newest")" "$(cut -d/ -f$i <<<"$push_cgit")" ms
    note "private realm viewer, after one push, files shown vs log page loaded, $at" "$size" \
      "$(cut -d/ -f$i <<<"$push_files")" "$(cut -d/ -f$i <<<"$push_cgit")" ms
  done
  note "private realm viewer, after one push, long tasks: $push_tasks" "$size" "" "" ms
  note "private realm viewer, after one push, bytes vs log page with its assets" "$size" \
    "$push_bytes" "$log_bytes" B
  note "private realm viewer, first unlock vs changes x one signature check" "$size" \
    "$viewer_first" "$(calc "$size * $verify_ns / 1000000")" ms
  # The first visit after a start while another client reads the index: the index's slowest
  # answer while the realm is opened cold, against the same for cgit's repository list.
  start_web
  read -r web_mean web_max web_count < <(index_during "http://127.0.0.1:$proxy_port/" "$base")
  stop_web
  start_cgit
  read -r cgit_mean cgit_max _ < <(index_during "http://127.0.0.1:$cgit_port/" "$cgit/log/" \
    "$web_count")
  stop_cgit
  note "index answers during the first visit after a start, mean" "$size" "$web_mean" \
    "$cgit_mean" ms
  note "index answers during the first visit after a start, slowest" "$size" "$web_max" \
    "$cgit_max" ms
  # One more push while txq-web holds the realm: the next page reads only what was appended.
  # RUNS rounds of one more change, pushed to txq-web's root and committed to cgit's repository,
  # each followed by one request for the realm page and one for the log page.
  start_web
  start_cgit
  fetch "$base" >/dev/null
  fetch "$cgit/log/" >/dev/null
  for round in $(seq "$runs"); do
    printf 'edited %s\n' "$round" >>"$hist/hist/f007.txt"
    (cd "$hist" && "$txq" record -m "one more $round" hist/f007.txt >/dev/null &&
      "$txq" push >/dev/null)
    read -r wf wt _ < <(fetch "$base")
    git -C "$hist" commit -qm "one more $round" hist/f007.txt
    read -r cf ct _ < <(fetch "$cgit/log/")
    echo "$wf $wt $cf $ct"
  done >"$work/after"
  read -r wfmin wfmed < <(stats "$work/after" 1)
  read -r wtmin wtmed < <(stats "$work/after" 2)
  read -r cfmin cfmed < <(stats "$work/after" 3)
  read -r ctmin ctmed < <(stats "$work/after" 4)
  note "realm page vs log page right after one more push, first byte, min" "$size" "$wfmin" \
    "$cfmin" ms
  note "realm page vs log page right after one more push, first byte, median" "$size" "$wfmed" \
    "$cfmed" ms
  note "realm page vs log page right after one more push, whole, min" "$size" "$wtmin" "$ctmin" ms
  note "realm page vs log page right after one more push, whole, median" "$size" "$wtmed" \
    "$ctmed" ms
  # The push log's first page (held, extended by the pushes above) against cgit's log page.
  pushes=$(grep -c . "$server/repos/$repo_id/realms/$realm_id/log.jsonl")
  { read -r _ _ wtmin wtmed _; read -r _ _ ctmin ctmed _; } < <(rounds "$base/log" "$cgit/log/")
  note "push log page ($pushes pushes) vs log page, whole, min" "$size" "$wtmin" "$ctmin" ms
  note "push log page ($pushes pushes) vs log page, whole, median" "$size" "$wtmed" "$ctmed" ms
  # The same page once the log holds PUSHES entries (one-change pushes while txq-web serves),
  # against itself before: flat in the number of pushes.
  if [ "$more_pushes" -gt "$pushes" ]; then
    for round in $(seq "$pushes" $((more_pushes - 1))); do
      printf 'pushed %s\n' "$round" >>"$hist/hist/f008.txt"
      (cd "$hist" && "$txq" record -m "push $round" hist/f008.txt >/dev/null && "$txq" push >/dev/null)
    done
    fetch "$base/log" >/dev/null
    { read -r _ _ ltmin ltmed _; read -r _ _ _ _ _; } < <(rounds "$base/log" "$cgit/log/")
    note "push log page, $more_pushes pushes vs $pushes, whole, min" "$size" "$ltmin" "$wtmin" ms
    note "push log page, $more_pushes pushes vs $pushes, whole, median" "$size" "$ltmed" "$wtmed" ms
  fi
  stop_cgit
  hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$web_pid/status")
  note "txq-web peak resident memory" "$size" "$(calc "$hwm / 1024")" "" MiB
  stop_web
  # RUNS first visits ever (nothing kept of what an earlier open checked: each host starts with
  # both derived files removed), then the first after a restart and a warm one, with BUSY
  # spinning processes beside them. Each host is stopped once it has kept the realm, so the
  # restarts below take up what the last first visit kept.
  spin_start
  for _ in $(seq "$runs"); do
    rm -f "$server/repos/$repo_id/realms/$realm_id/web-verified.bin" \
      "$server/repos/$repo_id/realms/$realm_id/web-realm.bin"
    start_web
    cpu_before=$(cpu_ms "$web_pid")
    read -r _ ever _ < <(fetch "$base")
    echo "$ever $(calc "$(cpu_ms "$web_pid") - $cpu_before")"
    stop_web
  done >"$work/ever"
  read -r ever_min ever_med < <(stats "$work/ever" 1)
  read -r ever_cpu_min ever_cpu_med < <(stats "$work/ever" 2)
  # RUNS restarts, each followed by its first visit and a warm one.
  for _ in $(seq "$runs"); do
    start_web
    read -r _ again _ < <(fetch "$base")
    read -r _ warm _ < <(fetch "$base")
    stop_web
    echo "$again $warm"
  done >"$work/restarts"
  spin_stop
  read -r again_min again_med < <(stats "$work/restarts" 1)
  read -r warm_min warm_med < <(stats "$work/restarts" 2)
  # Against the changes the realm holds now, the pushes of the rounds above and of PUSHES among
  # them (2,000 more on a realm of 10^4 would read as a fifth more time per check).
  checks_ms=$(calc "$(realm_changes) * $verify_ns / 1000000")
  note "first visit ever ($busy busy) vs changes x one signature check / $cores cores, min" \
    "$size" "$ever_min" "$(calc "$checks_ms / $cores")" ms
  note "first visit ever ($busy busy) vs changes x one signature check / $cores cores, median" \
    "$size" "$ever_med" "$(calc "$checks_ms / $cores")" ms
  # What that open cost in processor time on all its threads: beside the checks, the rest of its
  # work; the wall time over this says how many cores it had.
  note "first visit ever, txq-web processor time vs changes x one signature check, min" "$size" \
    "$ever_cpu_min" "$checks_ms" ms
  note "first visit ever, txq-web processor time vs changes x one signature check, median" \
    "$size" "$ever_cpu_med" "$checks_ms" ms
  note "first visit after a restart vs a warm visit ($busy busy), min" "$size" "$again_min" \
    "$warm_min" ms
  note "first visit after a restart vs a warm visit ($busy busy), median" "$size" "$again_med" \
    "$warm_med" ms
  # The cold open against one signature check per change on one core.
  note "cold realm page vs changes x one signature check" "$size" \
    "$(sed -n "s/^realm page vs log page, cold, whole\t$size\t\([0-9.]*\)\t.*/\1/p" "$results")" \
    "$(calc "$cold_changes * $verify_ns / 1000000")" ms
  git -C "$hist" add -A
  git -C "$hist" diff --cached --quiet || git -C "$hist" commit -qm "more"
done

echo
printf '%-62s %8s %12s %12s %8s\n' case size txq-web cgit ratio
while IFS=$'\t' read -r name size a b unit; do
  ratio=""
  if [ -n "$b" ]; then ratio=$(awk "BEGIN { if ($b > 0) printf \"%.2f\", $a / $b }"); fi
  printf '%-62s %8s %10s%-2s %10s%-2s %8s\n' "$name" "$size" "$a" "$unit" "$b" "${b:+$unit}" "$ratio"
done <"$results"
echo "one signature check: $verify_ns ns on one core"
