#!/usr/bin/env bash
# Other readers while a large public realm is opened by concurrent first visits:
#   bench/web_first_visits.sh BUILD_DIR [SIZE] [VISITS] [RUNS]
# BUILD_DIR holds the built txq, txq-serve, txq-web and make_history (an optimized build:
# ninja -C BUILD_DIR txq txq-serve txq-web make_history). One public realm grows to SIZE changes
# (default 100000) through bench/make_history and is pushed to a server root beside a small public
# realm of ten changes in another repository. txq-web serves the root; the small realm's page and
# the index are read RUNS times (default 200) one after the other once warm, then read again and
# again by one client while VISITS clients (default 4) ask at once for the large realm's page,
# which nobody has opened yet, until the last of them is answered. Printed: the other readers'
# median, 90th percentile and slowest answer in both phases, their ratios, the time the first
# visits took, and the machine's load average (other helpers' builds load it).
set -euo pipefail
build=$(cd "$1" && pwd)
size=${2:-100000}
visits=${3:-4}
runs=${4:-200}
. "$(dirname "$0")/web_env.sh"
txq="$build/src/txq"
serve="$build/src/txq-serve"
web="$build/src/txq-web"
make_history="$build/bench/make_history"
for tool in "$txq" "$serve" "$web" "$make_history"; do
  if [ ! -x "$tool" ]; then
    echo "$tool is missing: ninja -C $build txq txq-serve txq-web make_history" >&2
    exit 1
  fi
done

bench_work txq-web-first-visits
export TXQ_DEVICE_AUTOENROLL=0 NO_COLOR=1 TXQ_SERVE_BIN="$serve" HOME="$work"
server="$work/server"
mkdir -p "$server"
printf '{"open": true}' >"$server/authz.json"
printf '{"unlimited": true}' >"$server/quota.json"

# grow DIR CHANGES: a repository of CHANGES changes in one public realm, pushed to the root; prints
# the realm page's path.
grow() {
  mkdir -p "$1"
  (cd "$1" && "$txq" init >/dev/null && "$txq" remote add origin "local://$server" >/dev/null)
  "$make_history" "$1" 0 "$2" 100 >/dev/null
  (cd "$1" && "$txq" push >/dev/null)
  local repo_id realm_id
  repo_id=$(cd "$1" && "$txq" --json info | sed -n 's/^  "repo_id": "\(repo-[^"]*\)",\{0,1\}$/\1/p')
  realm_id=$(basename "$(dirname "$(grep -l '"public"' "$server/repos/$repo_id"/realms/*/realm.json)")")
  echo "/repo/$repo_id/realm/$realm_id"
}
echo "== growing a realm to $size changes"
big=$(grow "$work/big" "$size")
small=$(grow "$work/small" 10)

port=$(free_port)
base="http://127.0.0.1:$port"
"$web" --root "$server" --listen "127.0.0.1:$port" 2>/dev/null &
pids+=($!)
wait_http "$base/.well-known/tessal-remote-key"

# readers: one whole-answer time (ms) per line, the small realm's page and the index in turn.
readers() { fetch "$base$small" | cut -d' ' -f2; fetch "$base/" | cut -d' ' -f2; }
# stats FILE: "median p90 slowest count" of its numbers.
stats() {
  sort -n "$1" | awk '{ v[NR] = $1 } END {
    printf "%.3f %.3f %.3f %d\n", v[int((NR + 1) / 2)], v[int(NR * 0.9 + 0.5)], v[NR], NR }'
}

readers >/dev/null
for _ in $(seq "$((runs / 2))"); do readers; done >"$work/warm"
read -r warm_med warm_p90 warm_max warm_n < <(stats "$work/warm")

stop="$work/stop"
(while [ ! -e "$stop" ]; do readers; done) >"$work/during" &
loop=$!
sleep 0.3
started=$(date +%s.%N)
visit_pids=()
for i in $(seq "$visits"); do
  curl -fsS -o "$work/visit-$i" -w '%{time_total}\n' "$base$big" >"$work/visit-$i.time" &
  visit_pids+=($!)
done
for p in "${visit_pids[@]}"; do wait "$p"; done
visits_ms=$(awk "BEGIN { printf \"%.0f\", ($(date +%s.%N) - $started) * 1000 }")
touch "$stop"
wait "$loop"
read -r dur_med dur_p90 dur_max dur_n < <(stats "$work/during")
for i in $(seq "$visits"); do
  grep -q "/change/" "$work/visit-$i" || {
    echo "visit $i was not answered with the realm page" >&2
    exit 1
  }
done

ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }
printf '%-52s %10s %10s %10s %6s\n' "other readers (ms)" median p90 slowest count
printf '%-52s %10s %10s %10s %6s\n' "warm" "$warm_med" "$warm_p90" "$warm_max" "$warm_n"
printf '%-52s %10s %10s %10s %6s\n' "during $visits first visits to $size changes" \
  "$dur_med" "$dur_p90" "$dur_max" "$dur_n"
printf '%-52s %10s %10s %10s\n' "ratio (during / warm)" "$(ratio "$dur_med" "$warm_med")" \
  "$(ratio "$dur_p90" "$warm_p90")" "$(ratio "$dur_max" "$warm_max")"
echo "the $visits first visits were answered after $visits_ms ms; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
