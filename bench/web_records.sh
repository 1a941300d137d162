#!/usr/bin/env bash
# The record file as the private-realm viewer fetches it on a cold open (txq-web's
# /repo/:repo/realm/:realm/records?from=0), against nginx serving the same file as a static file,
# side by side:
#   bench/web_records.sh BUILD_DIR [OTHER_TXQ_WEB]
# BUILD_DIR holds the built txq, txq-serve, txq-web and make_history
# (ninja -C BUILD_DIR txq txq-serve txq-web make_history). OTHER_TXQ_WEB, when given, is another
# build of txq-web (an older one, say) served from the same root and measured in the same rounds.
#
# One realm of SIZES (default "10000") changes made by bench/make_history (as bench/web_vs_cgit.sh
# makes it) is pushed with the real txq push. Then RUNS (default 5) interleaved rounds each fetch
# the records once from every server with curl (time to first byte and to the whole answer); the
# end prints the means, their ratio to nginx, and each txq-web's peak resident memory while 20
# clients that never read hold the answer open.
set -euo pipefail

build=$(cd "${1:?usage: bench/web_records.sh BUILD_DIR [OTHER_TXQ_WEB]}" && pwd)
other=${2:-}
sizes=${SIZES:-"10000"}
runs=${RUNS:-5}
txq="$build/src/txq"
serve="$build/src/txq-serve"
web="$build/src/txq-web"
make_history="$build/bench/make_history"
for tool in "$txq" "$serve" "$web" "$make_history" ${other:+"$other"}; do
  [ -x "$tool" ] || {
    echo "$tool is missing: ninja -C $build txq txq-serve txq-web make_history" >&2
    exit 1
  }
done
for tool in /usr/sbin/nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

source "$(dirname "$0")/web_env.sh"
bench_work txq-web-records
export TXQ_DEVICE_AUTOENROLL=0 NO_COLOR=1 TXQ_SERVE_BIN="$serve" HOME="$work"

# held_peak PID URL: the peak resident memory (MiB) of PID while 20 clients that never read hold
# URL's answer open for two seconds.
held_peak() {
  python3 - "$2" <<'PY'
import socket, sys, time, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
held = []
for _ in range(20):
    s = socket.create_connection((u.hostname, u.port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(f"GET {u.path}?{u.query} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    held.append(s)
time.sleep(2)
PY
  awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

server="$work/server"
mkdir -p "$server"
printf '{"open": true}' >"$server/authz.json"
printf '{"unlimited": true}' >"$server/quota.json"
hist="$work/hist"
mkdir -p "$hist"
(cd "$hist" && "$txq" init >/dev/null && "$txq" remote add origin "local://$server" >/dev/null)

nginx_port=$(free_port)
{
  nginx_head
  cat <<NGINX
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $server;
  }
}
NGINX
} >"$work/nginx/nginx.conf"
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -g 'daemon off; user root;' &
pids+=($!)

declare -A port pid
names=(txq-web)
[ -n "$other" ] && names+=(other)
start_web() {  # NAME BINARY
  port[$1]=$(free_port)
  "$2" --root "$server" --listen "127.0.0.1:${port[$1]}" 2>/dev/null &
  pid[$1]=$!
  pids+=("${pid[$1]}")
  wait_http "http://127.0.0.1:${port[$1]}/.well-known/tessal-remote-key" || true
}

made=0
rows=()
for size in $sizes; do
  echo "== growing the history to $size changes"
  "$make_history" "$hist" "$made" "$size" 100 >/dev/null
  made=$size
  (cd "$hist" && "$txq" push >/dev/null)
  repo_id=$(cd "$hist" && "$txq" --json info | sed -n 's/^  "repo_id": "\(repo-[^"]*\)",\{0,1\}$/\1/p')
  realm_dir=$(dirname "$(grep -l '"public"' "$server/repos/$repo_id"/realms/*/realm.json)")
  realm_id=$(basename "$realm_dir")
  segment="${realm_dir#"$server"}/segment.txqs"
  echo "record file: $(stat -c %s "$server$segment") bytes"
  start_web txq-web "$web"
  [ -n "$other" ] && start_web other "$other"
  wait_http "http://127.0.0.1:$nginx_port$segment"
  : >"$work/times"
  for round in $(seq "$runs"); do
    for name in "${names[@]}"; do
      url="http://127.0.0.1:${port[$name]}/repo/$repo_id/realm/$realm_id/records?from=0"
      echo "$name $(fetch "$url")" >>"$work/times"
    done
    echo "nginx $(fetch "http://127.0.0.1:$nginx_port$segment")" >>"$work/times"
    echo "round $round of $runs"
  done
  for name in "${names[@]}"; do
    url="http://127.0.0.1:${port[$name]}/repo/$repo_id/realm/$realm_id/records?from=0"
    rows+=("$size $name peak-MiB-with-20-held-answers $(held_peak "${pid[$name]}" "$url")")
    kill "${pid[$name]}"
    wait "${pid[$name]}" 2>/dev/null || true
  done
  while read -r name first whole bytes; do
    rows+=("$size $name $first $whole $bytes")
  done < <(awk '{ f[$1] += $2; t[$1] += $3; b[$1] = $4; n[$1]++ }
               END { for (k in f) printf "%s %.3f %.3f %d\n", k, f[k] / n[k], t[k] / n[k], b[k] }' \
               "$work/times" | sort)
done

echo
printf '%-8s %-8s %14s %14s %12s %22s\n' size server first-byte-ms whole-ms bytes whole/nginx
for row in "${rows[@]}"; do
  read -r size name a b c <<<"$row"
  if [ "$a" = peak-MiB-with-20-held-answers ]; then
    printf '%-8s %-8s peak resident memory with 20 answers held open: %s MiB\n' "$size" "$name" "$b"
    continue
  fi
  nginx_whole=$(printf '%s\n' "${rows[@]}" | awk -v s="$size" '$1 == s && $2 == "nginx" { print $4 }')
  ratio=$(awk "BEGIN { if ($nginx_whole > 0) printf \"%.2f\", $b / $nginx_whole }")
  printf '%-8s %-8s %14s %14s %12s %22s\n' "$size" "$name" "$a" "$b" "$c" "$ratio"
done
