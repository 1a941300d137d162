#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: a real session of txq on one machine,
# in a fresh directory: init, a private realm, files recorded into two realms, status, diff, log,
# show and cat, in human and JSON form; then sharing through a local server root: push, clone into
# a second directory, record there, push, fetch back, log, and the audit of the remote's logs;
# last, txq-web serving that server root: its index and the public realm's page.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
# Only the programs the session runs (the tests are built by scripts/test-all.sh).
cmake -S "$root" -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target txq txq-serve txq-web
txq="$root/build/src/txq"
work=$(mktemp -d "${TMPDIR:-/tmp}/txq-main-job-XXXXXX")
trap 'rm -rf "$work"' EXIT
export GIT_AUTHOR_NAME="Ada Example" GIT_AUTHOR_EMAIL=ada@example.org
export TXQ_DEVICE_AUTOENROLL=0 NO_COLOR=1

# Shows a command line as typed, then runs it.
step() {
  printf '\n$ txq'
  printf ' %q' "$@"
  printf '\n'
  "$txq" "$@"
}

cd "$work"
step init project
cd project
step realm create ops --private
step realm list

mkdir -p src deploy
printf '# Project\n\nA small service.\n' >README.md
printf 'int main(void) {\n  return 0;\n}\n' >src/main.c
printf 'token=first\n' >deploy/secrets.env
step status

step record -m "Start the project" .txqignore README.md src/main.c
step record -m "Deployment secrets" --realm ops deploy/secrets.env
step status

printf 'int main(void) {\n  puts("hello");\n  return 0;\n}\n' >src/main.c
printf 'token=second\n' >deploy/secrets.env
mv README.md README
step status
step diff
# Every change of the working tree: the secret stays in its private realm.
step record -m "Say hello, rotate the token, rename the readme" --all
step status

step log
step log --verbose --path README
last=$("$txq" --json log --realm public | sed -n 's/^      "id": "\(txq-[0-9a-f]*\)",$/\1/p' | tail -1)
step show "${last:0:16}"
step cat deploy/secrets.env
step cat --change "${last:0:16}" src/main.c
step --json status
step info

# Sharing through a local server root: push, clone into a second directory, record there, push,
# fetch back, log. The server program is the one built beside txq.
export TXQ_SERVE_BIN="$root/build/src/txq-serve"
server="$work/server"
mkdir -p "$server"
# The operator's two acknowledgements: anyone may push and read, and disk use is unbounded.
printf '{"open": true}\n' >"$server/authz.json"
printf '{"unlimited": true}\n' >"$server/quota.json"
step remote add origin "local://$server"
step push
repo_id=$("$txq" --json info | sed -n 's/^  "repo_id": "\(repo-[^"]*\)",\{0,1\}$/\1/p')
cd "$work"
step clone "local://$server/$repo_id" second
cd second
step remote list
printf 'Cloned and extended.\n' >>README
step record -m "A note from the second clone" README
step push
cd "$work/project"
step fetch
step log
step cat README
step remote verify

# The web face of the same server root: txq-web on a free loopback port, its index and the public
# realm's page (the private realm shows only its counts there), then it stops.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '\n$ txq-web --root %q --listen 127.0.0.1:%s &\n' "$server" "$port"
"$root/build/src/txq-web" --root "$server" --listen "127.0.0.1:$port" &
web_pid=$!
trap 'kill "$web_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break
  sleep 0.1
done
printf '\n$ curl http://127.0.0.1:%s/\n' "$port"
curl -fsS "http://127.0.0.1:$port/" | sed 's/<tr>/\n<tr>/g; s|</table>.*||' | grep '^<tr>'
realm=$(grep -l '"public"' "$server/repos/$repo_id"/realms/*/realm.json | head -1 | xargs dirname | xargs basename)
printf '\n$ curl http://127.0.0.1:%s/repo/%s/realm/%s\n' "$port" "$repo_id" "$realm"
curl -fsS "http://127.0.0.1:$port/repo/$repo_id/realm/$realm" | sed 's/<tr>/\n<tr>/g; s|</table>.*||' | grep '^<tr>'
kill "$web_pid"
wait "$web_pid" 2>/dev/null || true
