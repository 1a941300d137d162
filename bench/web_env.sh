# Sourced by the web benchmark scripts: a work directory removed (with every process started into
# `pids`) at exit, free loopback ports, one timed GET, waiting for a server, the head of a
# loopback nginx configuration, and a browser device granted a private realm.
#   bench_work PREFIX   sets `work` to a fresh directory (with `nginx/` in it) and `pids` to none
bench_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  mkdir -p "$work/nginx"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# fetch URL: "first-byte-ms total-ms bytes" of one GET.
fetch() {
  curl -fsS -o /dev/null -w '%{time_starttransfer} %{time_total} %{size_download}\n' "$1" |
    awk '{ printf "%.3f %.3f %d\n", $1 * 1000, $2 * 1000, $3 }'
}

wait_http() {
  for _ in $(seq 200); do curl -fsS -o /dev/null "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "no answer from $1" >&2
  return 1
}

# nginx_head: the start of an nginx configuration whose files all live under $work/nginx, up to
# inside its `http` block; the caller adds its directives and servers and closes the block.
nginx_head() {
  cat <<NGINX
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
NGINX
}

# browser_device WASM_DIR REPO REALM_NAME OUT_DIR: a browser device made by the module
# (OUT_DIR/device.json, its secret included) and the realm's grant for it, as `txq keychain grant
# --export` prints it (OUT_DIR/grant.json). The repository's keychain must be locked to
# TXQ_KEYCHAIN_IDENTITY's key; `txq` names the client to run.
browser_device() {
  node --input-type=module -e "
    import init, * as tw from '$1/tessal_wasm.js';
    import fs from 'node:fs';
    await init();
    fs.writeFileSync('$4/device.json', tw.device_generate());" >/dev/null
  local pubkey
  pubkey=$(node -e "console.log(require('$4/device.json').public_key)")
  (cd "$2" && "$txq" keychain grant --realm "$3" --recipient "$TXQ_KEYCHAIN_IDENTITY.pub" \
    --device-pubkey "$pubkey" --custody browser-device --export) | tail -1 >"$4/grant.json"
}
