#!/usr/bin/env bash
# Sync side by side with git, on one history built once and grown in steps:
#   bench/sync_vs_git.sh BUILD_DIR
# BUILD_DIR holds the built `txq`, `txq-serve`, `make_history` and `crypto_bench`
# (ninja -C BUILD_DIR txq txq-serve make_history crypto_bench).
#
# The history is recorded in-process by bench/make_history (change 0 puts HIST_FILES small
# files, every later change edits one of them, so a change is two records: its content and
# itself) and fed to git as the same versions and messages through `git fast-import`. It is
# grown to each size below, pushed to a local server root (txq) and to a bare repository (git),
# and at each size the cases that belong there are timed with hyperfine, txq's and git's in one
# run:
#   PUSH_SIZES (records 10^4, 10^5, 10^6): one new change pushed, `txq push` vs `git push` of one
#     commit; the server's own CPU time for it (a wrapper around txq-serve) with its cost
#     exponent, the server's peak resident memory, and its peak when it rebuilds a lost index.
#   CLONE_SIZES (changes 10^4, 10^5): `txq clone` vs `git clone --no-local`, over local:// and
#     over ssh through a throw-away OpenSSH server on loopback (when openssh-server is there), in
#     CLONE_ROUNDS interleaved rounds (and BASE_BUILD's txq clone in the same rounds).
#   at the largest clone size: no-op fetch and no-op push of a clone vs git's; fetch of
#     FETCH_NEW new changes vs `git fetch` of as many commits (and apart, the server's CPU time
#     and peak memory in it); the first `status` and
#     `log --since` of a fresh clone, and after `.txq/cache` is deleted, each against the figure
#     changes x one signature check / cores (the check timed by crypto_bench), and its CPU time
#     against changes x one signature check.
#   SUMMARY_REALMS realms of the 10^5-record realm's segment in one repository: a session that
#     asks for the summaries (hello, summaries, bye piped into txq-serve), with the summary
#     caches current and with every realm changed since.
#   IMPORT_SIZES: `txq init --from-git` vs `git fast-export | git fast-import` of a generated
#     history of as many commits.
#   at the largest clone size: the whole `log` vs `git log --oneline` in the history, time and
#     peak resident memory (/usr/bin/time); the first push of the whole history to an empty
#     server root vs `git push` to an empty bare repository, and the same push killed half-way
#     and run again (the rerun timed, the records it sent counted).
# The end prints one table (txq, git, txq/git) and the cost exponents of the push case.
#
# CASES (default all of "push clone summaries large log first-push import") picks the groups run;
# the history is grown to the sizes of those picked.
# Sizes (environment): the push case stops at 10^5 records unless LARGE=1 adds 10^6; SCALE
# (default 1) divides every size by itself for a quick run; RUNS
# (hyperfine runs per command, default 10), COLD_RUNS (3), CLONE_ROUNDS (COLD_RUNS); BASE_BUILD,
# another build directory whose txq the cold cases and the clone rounds time beside this one's.
# Trees go under TMPDIR (default /tmp).
set -euo pipefail

build=$(cd "${1:?usage: bench/sync_vs_git.sh BUILD_DIR}" && pwd)
scale=${SCALE:-1}
runs=${RUNS:-10}
cold_runs=${COLD_RUNS:-3}
hist_files=${HIST_FILES:-100}
summary_realms=${SUMMARY_REALMS:-100}
fetch_new=${FETCH_NEW:-100}
# Changes of make_history: a change is two records.
large=${LARGE:-0}
push_sizes=${PUSH_SIZES:-"$((5000 / scale)) $((50000 / scale))$(if [ "$large" = 1 ]; then echo " $((500000 / scale))"; fi)"}
clone_sizes=${CLONE_SIZES:-"$((10000 / scale)) $((100000 / scale))"}
cases=" ${CASES:-push clone summaries large log first-push import} "
picked() { [[ "$cases" == *" $1 "* ]]; }
import_sizes=${IMPORT_SIZES:-"$((1000 / scale)) $((10000 / scale))"}
txq="$build/src/txq"
# BASE_BUILD: another build whose txq the cold cases and clone rounds also time, in the same run.
base_txq=${BASE_BUILD:+$(cd "$BASE_BUILD" && pwd)/src/txq}
serve="$build/src/txq-serve"
make_history="$build/bench/make_history"
crypto_bench="$build/bench/crypto_bench"

for tool in "$txq" "$serve" "$make_history" "$crypto_bench"; do
  [ -x "$tool" ] || {
    echo "$tool is missing: ninja -C $build txq txq-serve make_history crypto_bench" >&2
    exit 1
  }
done
[ -z "$base_txq" ] || [ -x "$base_txq" ] || { echo "$base_txq is missing" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/setup.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is missing (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/txq-sync-XXXXXX")
sshd_pid=""
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/git_env.sh"
# Tab-separated: case, size, txq value, git value, unit.
results="$work/results.tsv"
: >"$results"

note() {
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >>"$results"
}
calc() {
  awk "BEGIN { printf \"%.3f\", $1 }"
}
seconds_now() {
  date +%s.%N
}

# The server program as the push case starts it: txq-serve run by a wrapper that appends its CPU
# time (user and system, milliseconds) and its peak resident memory (KiB) to files.
server_cpu="$work/server-cpu" server_rss="$work/server-rss"
cat >"$work/serve-timed" <<EOF
#!/usr/bin/env bash
/usr/bin/time -a -o "$server_rss" -f %M "$serve" "\$@"
rc=\$?
# Not in a pipeline: a subshell would report its own children, none.
times >"$work/times.\$\$"
tail -1 "$work/times.\$\$" | awk '{ split(\$1, u, "m"); split(\$2, s, "m"); printf "%.1f\\n", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000 }' >>"$server_cpu"
rm -f "$work/times.\$\$"
exit \$rc
EOF
chmod +x "$work/serve-timed"
# The wrapper (a shell, time, awk) costs more than a no-op session itself: only the cases that
# report the server's CPU time and memory run it; the others start txq-serve as a user's would.
export TXQ_SERVE_BIN="$serve"

root="$work/server"
mkdir -p "$root"
echo '{"open":true}' >"$root/authz.json"
echo '{"unlimited":true}' >"$root/quota.json"
server_url="local://$root"

# compare NAME SIZE DIR TXQ_COMMAND GIT_COMMAND [hyperfine options...]: both timed in DIR; notes
# their means in milliseconds, and the server's mean CPU time and peak memory over txq's runs.
compare() {
  local name=$1 size=$2 dir=$3 txq_cmd=$4 git_cmd=$5
  shift 5
  echo "== $name${size:+ at $size}"
  : >"$server_cpu"
  : >"$server_rss"
  (cd "$dir" && TXQ_SERVE_BIN="${serve_bin:-$serve}" hyperfine --style basic \
    --export-json "$work/run.json" "$@" -n txq "$txq_cmd" -n git "$git_cmd")
  python3 - "$work/run.json" >"$work/means" <<'EOF'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print("%.3f %.3f" % (r["txq"] * 1e3, r["git"] * 1e3))
EOF
  local txq_ms git_ms
  read -r txq_ms git_ms <"$work/means"
  note "$name" "$size" "$txq_ms" "$git_ms" ms
}

# The server's CPU per session over the last compare's runs (the wrapper ran in the warm-ups and
# the prepare commands too: only the timed runs' share is wanted, which are the last RUNS lines).
server_cpu_ms() {
  tail -n "$1" "$server_cpu" | awk '{ s += $1 } END { if (NR) printf "%.3f", s / NR; else print 0 }'
}
server_peak_mib() {
  awk '{ if ($1 > m) m = $1 } END { printf "%.1f", m / 1024 }' "$server_rss"
}

# ---- the history ------------------------------------------------------------------------------
hist="$work/history"
mkdir -p "$hist"
(cd "$hist" && "$txq" init >/dev/null)
git -C "$hist" init -q -b master
printf '.txq/\n.txqignore\n' >>"$hist/.git/info/exclude"
git init -q --bare -b master "$work/remote.git"
git -C "$hist" remote add origin "$work/remote.git"
(cd "$hist" && "$txq" remote add origin "$server_url" >/dev/null)

git_stream() {
  python3 - "$1" "$2" "$hist_files" <<'EOF' >"$work/stream"
import sys, time
start, end, files = (int(a) for a in sys.argv[1:4])
now = int(time.time())
out = sys.stdout
for i in range(start, end):
    msg = "change %d" % i
    out.write("commit refs/heads/master\nmark :%d\n" % (i + 1))
    out.write("committer bench <bench@example.invalid> %d +0000\n" % (now - end + i))
    out.write("data %d\n%s\n" % (len(msg), msg))
    if i == start and start > 0:
        out.write("from refs/heads/master^0\n")
    for f in (range(files) if i == 0 else [i % files]):
        data = "file %d version %d\n" % (f, i)
        out.write("M 644 inline hist/f%03d.txt\ndata %d\n%s" % (f, len(data), data))
    out.write("\n")
EOF
}

# grow TO: both histories on to TO changes, each pushed to its remote.
built=0 since=""
grow() {
  local to=$1 started
  [ "$to" -gt "$built" ] || return 0
  echo "building changes $built..$((to - 1))..."
  "$make_history" "$hist" "$built" "$to" "$hist_files" >"$work/made"
  since=$(sed -n 's/^since=//p' "$work/made")
  git_stream "$built" "$to"
  GLIBC_TUNABLES=glibc.malloc.top_pad=536870912:glibc.malloc.trim_threshold=1073741824 \
    git -C "$hist" fast-import --quiet <"$work/stream"
  rm "$work/stream"
  git -C "$hist" reset -q --hard
  find "$hist" -type f -not -path '*/.txq/*' -not -path '*/.git/*' -exec touch -d '1 hour ago' {} +
  started=$(seconds_now)
  (cd "$hist" && "$txq" push >/dev/null)
  local txq_s
  txq_s=$(calc "$(seconds_now) - $started")
  started=$(seconds_now)
  git -C "$hist" push -q origin master
  note "push of changes $built..$((to - 1)) (setup)" "" "$(calc "$txq_s * 1000")" \
    "$(calc "($(seconds_now) - $started) * 1000")" ms
  built=$to
  repo_id=$(cd "$hist" && "$txq" --json info | python3 -c 'import json, sys; print(json.load(sys.stdin)["repo_id"])')
}

# ---- one new change pushed --------------------------------------------------------------------
push_one() {
  local size=$1 edited
  edited="hist/f001.txt"
  serve_bin="$work/serve-timed" compare "push of one new change" "$((2 * size)) records" \
    "$hist" "$txq push" \
    "git push -q origin master" --warmup 1 --runs "$runs" \
    --prepare "date +%s%N >>$edited && $txq record -m one $edited >/dev/null" \
    --prepare "date +%s%N >>$edited && git commit -qm one $edited"
  note "  the server's CPU time in it" "$((2 * size)) records" "$(server_cpu_ms "$runs")" 0 ms
  note "  the server's peak memory" "$((2 * size)) records" "$(server_peak_mib)" 0 MiB
  # A lost index is rebuilt from the segment by the next session that reads the realm (here the
  # summaries of a push with nothing to send): its peak memory at this size.
  : >"$server_rss"
  rm -f "$root"/repos/*/realms/*/realm-index.bin "$root"/repos/*/realms/*/summary-cache.json
  (cd "$hist" && TXQ_SERVE_BIN="$work/serve-timed" "$txq" push >/dev/null)
  note "  the server's peak memory rebuilding its index" "$((2 * size)) records" \
    "$(server_peak_mib)" 0 MiB
  # The pushes above are the history's now.
  built_extra=$((built_extra + runs + 1))
}
built_extra=0

# ---- the ssh transport ------------------------------------------------------------------------
ssh_url=""
start_sshd() {
  [ -x /usr/sbin/sshd ] && command -v ssh >/dev/null || return 0
  local dir="$work/sshd" port
  mkdir -p "$dir" "$work/bin"
  [ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  chmod 600 "$dir/authorized_keys"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile none
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin yes
LogLevel ERROR
SetEnv PATH=$build/src:/usr/local/bin:/usr/bin:/bin
EOF
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>/dev/null &
  sshd_pid=$!
  for _ in $(seq 100); do
    (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  printf '#!/bin/sh\nexec /usr/bin/ssh -i %s -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "$@"\n' \
    "$dir/user_key" >"$work/bin/ssh"
  chmod +x "$work/bin/ssh"
  ssh_url="ssh://127.0.0.1:$port"
}

# ---- clones and the commands after them -------------------------------------------------------
clone_cases() {
  local size=$1
  clone_rounds "clone (local)" "$size changes" "$txq clone $server_url/$repo_id c" \
    "git clone -q --no-local $work/remote.git c"
  if [ -n "$ssh_url" ]; then
    clone_rounds "clone (ssh)" "$size changes" \
      "env PATH=$work/bin:\$PATH $txq clone $ssh_url$root/$repo_id c" \
      "env GIT_SSH=$work/bin/ssh git clone -q $ssh_url$work/remote.git c"
  fi
}

# clone_rounds NAME SIZE TXQ_COMMAND GIT_COMMAND: CLONE_ROUNDS rounds (default COLD_RUNS), each
# cloning once with txq, git and (with BASE_BUILD) the base build's txq, into $work/c, in an order
# that turns from round to round so that each sees the same machine. What a clone wrote is flushed
# after its time is taken, so the next one does not pay for its write-back. Notes the medians and
# the median of the per-round ratios to git's.
clone_rounds() {
  local name=$1 size=$2 txq_cmd=$3 git_cmd=$4
  local -a who=(txq git) cmds=("$txq_cmd" "$git_cmd")
  if [ -n "$base_txq" ]; then
    who+=(base)
    cmds+=("${txq_cmd//$txq/$base_txq}")
  fi
  local n=${#who[@]} rounds=${CLONE_ROUNDS:-$cold_runs} times="$work/clone-times"
  local round line k i started ended
  echo "== $name at $size"
  : >"$times"
  for round in $(seq "$rounds"); do
    line=""
    for k in $(seq 0 $((n - 1))); do
      i=$(((k + round) % n))
      rm -rf "$work/c"
      sync
      started=$(seconds_now)
      (cd "$work" && sh -c "${cmds[$i]}" >/dev/null 2>"$work/clone-err") || {
        echo "${who[$i]} clone failed in round $round: ${cmds[$i]}" >&2
        cat "$work/clone-err" >&2
        exit 1
      }
      ended=$(seconds_now)
      sync
      line="$line ${who[$i]}=$(calc "($ended - $started) * 1000")"
    done
    echo "  round $round:$line"
    echo "$line" >>"$times"
  done
  rm -rf "$work/c"
  python3 - "$times" >"$work/medians" <<'EOF'
import statistics, sys
rows = [dict(kv.split("=") for kv in line.split()) for line in open(sys.argv[1])]
for who in ("txq", "base"):
    if who in rows[0]:
        print(who, "%.3f" % statistics.median(float(r[who]) for r in rows),
              "%.3f" % statistics.median(float(r["git"]) for r in rows),
              "%.3f" % statistics.median(float(r[who]) / float(r["git"]) for r in rows))
EOF
  local label ms git_ms ratio
  while read -r label ms git_ms ratio; do
    [ "$label" = base ] && label=" (base)" || label=""
    note "$name$label, medians" "$size" "$ms" "$git_ms" ms
    note "  its median per-round ratio to git's" "$size" "$ratio" 1 x
    echo "  $name$label: $ms ms, git $git_ms ms (medians), median per-round ratio ${ratio}x"
  done <"$work/medians"
}

# The figure the cold cases are held against: every change's signature checked once, on every
# core.
# Measured once, outside the command substitutions that use it (a subshell would forget it).
verify_ns=""
measure_verify() {
  if [ -z "$verify_ns" ]; then
    "$crypto_bench" --benchmark_filter='BM_Ed25519Verify$' --benchmark_format=json >"$work/crypto.json"
    verify_ns=$(python3 -c '
import json, sys
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
b = json.load(open(sys.argv[1]))["benchmarks"][0]
print(b["real_time"] * scale[b["time_unit"]])' "$work/crypto.json")
  fi
}
bound_ms() {
  calc "$1 * $verify_ns / $(nproc) / 1000000"
}

# cold NAME SIZE DIR COMMAND PREPARE: COMMAND's mean after PREPARE, against the bound; then its
# CPU time (user and system) against every change's signature checked once on one core. On a
# shared machine whose cores are busy the wall time waits for them; the CPU figure does not.
# With BASE_BUILD, the same command run by that build's txq (the same PREPARE before each run)
# goes into the same hyperfine run, and its figures follow as "(base)".
cold() {
  local name=$1 size=$2 dir=$3 cmd=$4 prepare=$5
  echo "== $name at $size changes"
  local -a base=()
  if [ -n "$base_txq" ]; then base=(-n base "${cmd//$txq/$base_txq}"); fi
  (cd "$dir" && hyperfine --style basic --export-json "$work/run.json" --runs "$cold_runs" \
    --prepare "$prepare" -n txq "$cmd" "${base[@]}")
  local ms cpu_ms who label
  measure_verify
  for who in txq ${base_txq:+base}; do
    label=$name
    [ "$who" = base ] && label="$name (base)"
    read -r ms cpu_ms < <(python3 -c '
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}[sys.argv[2]]
print("%.3f %.3f" % (r["mean"] * 1e3, (r["user"] + r["system"]) * 1e3))' "$work/run.json" "$who")
    note "$label vs changes x verify / cores" "$size changes" "$ms" "$(bound_ms "$size")" ms
    note "  its CPU vs changes x verify" "$size changes" "$cpu_ms" \
      "$(calc "$size * $verify_ns / 1000000")" ms
  done
}

large_clone_cases() {
  local size=$1
  # A clone of each to work in, current.
  rm -rf "$work/b" "$work/g"
  (cd "$work" && "$txq" clone "$server_url/$repo_id" b >/dev/null)
  git clone -q "$work/remote.git" "$work/g"
  # Both run in the txq clone, without a shell in between: git is pointed at its own clone.
  compare "no-op fetch" "$size changes" "$work/b" "$txq fetch" \
    "git -C $work/g fetch -q origin" --warmup 2 --runs "$runs"
  compare "no-op push" "$size changes" "$work/b" "$txq push" \
    "git -C $work/g push -q origin master" --warmup 2 --runs "$runs"
  # Behind by FETCH_NEW changes: the clones are copied back before each run.
  cp -a "$work/b" "$work/b0"
  cp -a "$work/g" "$work/g0"
  "$make_history" "$hist" "$((built + built_extra))" "$((built + built_extra + fetch_new))" \
    "$hist_files" >"$work/made"
  since=$(sed -n 's/^since=//p' "$work/made")
  git_stream "$((built + built_extra))" "$((built + built_extra + fetch_new))"
  git -C "$hist" fast-import --quiet <"$work/stream"
  git -C "$hist" reset -q --hard
  built_extra=$((built_extra + fetch_new))
  (cd "$hist" && "$txq" push >/dev/null)
  git -C "$hist" push -q origin master
  # The copies are flushed before each run: otherwise the fetch's one flush of the record log
  # would write the whole copied log, a cost of the preparation, not of the fetch.
  compare "fetch of $fetch_new new changes" "$size changes" "$work" "sh -c 'cd b && $txq fetch'" \
    "git -C g fetch -q origin" --runs "$runs" \
    --prepare "rm -rf $work/b $work/g && cp -a $work/b0 $work/b && cp -a $work/g0 $work/g && sync"
  # The server's share of it, apart: the wrapper that measures it costs more than a fetch's own
  # start-up, so it stays out of the comparison above.
  : >"$server_cpu"
  : >"$server_rss"
  for _ in 1 2 3; do
    rm -rf "$work/b" && cp -a "$work/b0" "$work/b" && sync
    (cd "$work/b" && TXQ_SERVE_BIN="$work/serve-timed" "$txq" fetch >/dev/null)
  done
  note "  the server's CPU time in the fetch" "$size changes" "$(server_cpu_ms 3)" 0 ms
  note "  the server's peak memory in the fetch" "$size changes" "$(server_peak_mib)" 0 MiB
  rm -rf "$work/b0" "$work/g0"

  local total=$((size + built_extra))
  cold "first status of a fresh clone" "$total" "$work" "sh -c 'cd c && $txq status'" \
    "rm -rf $work/c && $txq clone $server_url/$repo_id $work/c >/dev/null"
  cold "first log --since of a fresh clone" "$total" "$work" "sh -c 'cd c && $txq log --since $since'" \
    "rm -rf $work/c && $txq clone $server_url/$repo_id $work/c >/dev/null"
  cold "first status after deleting .txq/cache" "$total" "$hist" "$txq status" "rm -rf .txq/cache"
  cold "first log --since after deleting .txq/cache" "$total" "$hist" "$txq log --since $since" \
    "rm -rf .txq/cache"
}

# ---- the whole log ------------------------------------------------------------------------------
# peak_kib COMMAND...: the peak resident memory of one run, in KiB.
peak_kib() {
  /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null
  cat "$work/peak"
}
log_case() {
  local size=$1
  # Caches warm, as after any command in the history.
  (cd "$hist" && "$txq" log >/dev/null)
  compare "whole log vs git log --oneline" "$size changes" "$hist" "$txq log" \
    "git log --oneline" --warmup 1 --runs "$runs"
  compare "whole log --json vs git log" "$size changes" "$hist" "$txq --json log" \
    "git log" --warmup 1 --runs "$cold_runs"
  note "  log's peak memory" "$size changes" "$(cd "$hist" && peak_kib "$txq" log)" \
    "$(cd "$hist" && peak_kib git log --oneline)" KiB
  note "  log --json's peak memory" "$size changes" "$(cd "$hist" && peak_kib "$txq" --json log)" \
    "$(cd "$hist" && peak_kib git log)" KiB
}

# ---- the first push of a whole history ----------------------------------------------------------
first_push_case() {
  local size=$1 first="$work/first-root" bare="$work/first.git" total_ms git_ms
  # Each run pushes to a new empty root, whose server key is new too: the clone forgets the remote
  # it pinned (its key, signed heads and sync marks) and adds it again, as a user starting over
  # with a new server would.
  cat >"$work/fresh-first" <<EOF
set -e
rm -rf $first && mkdir -p $first
echo '{"open":true}' >$first/authz.json
echo '{"unlimited":true}' >$first/quota.json
python3 - $hist/.txq <<'PY'
import json, os, subprocess, sys
remotes = os.path.join(sys.argv[1], "remotes.json")
doc = json.load(open(remotes))
doc["remotes"].pop("first", None)
json.dump(doc, open(remotes, "w"))
# The marks end in a check line ("\n#blake3 " and the BLAKE3 of the text before it): the text is
# read without it and written with a new one, else the whole file would be a miss and the marks of
# the other remote lost with it.
marks = os.path.join(sys.argv[1], "cache", "sync-marks.json")
if os.path.exists(marks):
    text, check, _ = open(marks, "rb").read().rpartition(b"\n#blake3 ")
    if not check:
        sys.exit("%s has no check line: its form changed, mend this bench" % marks)
    doc = json.loads(text)
    doc["marks"] = [m for m in doc["marks"] if m.get("remote") != "first"]
    text = json.dumps(doc, separators=(",", ":")).encode()
    digest = subprocess.run(["b3sum", "--no-names"], input=text, capture_output=True,
                            check=True).stdout.split()[0]
    with open(marks + ".tmp", "wb") as out:
        out.write(text + b"\n#blake3 " + digest + b"\n")
    os.replace(marks + ".tmp", marks)
PY
cd $hist && $txq remote add first local://$first >/dev/null
EOF
  local fresh="sh $work/fresh-first"
  compare "first push to an empty root" "$size changes" "$hist" "$txq push first" \
    "git push -q $bare master" --runs "$cold_runs" \
    --prepare "$fresh" --prepare "rm -rf $bare && git init -q --bare -b master $bare"
  read -r total_ms git_ms <"$work/means"
  # Killed half-way, then run again: the rerun sends only what did not land.
  eval "$fresh"
  (cd "$hist" && timeout -s KILL "$(calc "$total_ms / 2000")" "$txq" push first >/dev/null 2>&1) || true
  local landed_entries
  landed_entries=$(cat "$first"/repos/*/realms/*/log.jsonl 2>/dev/null | wc -l || true)
  local started
  started=$(seconds_now)
  (cd "$hist" && "$txq" push first) >"$work/rerun.out"
  note "  rerun after a kill half-way ($landed_entries pack(s) had landed)" "$size changes" \
    "$(calc "($(seconds_now) - $started) * 1000")" "$git_ms" ms
  sed 's/^/  rerun: /' "$work/rerun.out"
  eval "$fresh"
  rm -rf "$first" "$bare"
}

# ---- summaries of many realms -----------------------------------------------------------------
summaries_case() {
  local size=$1 repo="repo-summaries" realm_src segment
  realm_src=$(ls -d "$root/repos/$repo_id/realms"/realm-* | head -1)
  segment="$realm_src/segment.txqs"
  mkdir -p "$root/repos/$repo/realms"
  for i in $(seq "$summary_realms"); do
    local realm
    realm=$(printf 'realm-%08d-0000-4000-8000-000000000000' "$i")
    mkdir -p "$root/repos/$repo/realms/$realm"
    # The segment and its index are the same files in every realm: the session reads each realm
    # as it would its own, and the disk holds them once.
    ln "$segment" "$root/repos/$repo/realms/$realm/segment.txqs"
    ln "$realm_src/realm-index.bin" "$root/repos/$repo/realms/$realm/realm-index.bin"
    printf '{"realm_id":"%s","kind":"public","name":"r%d","created_at":1,"created_by":"k"}' \
      "$realm" "$i" >"$root/repos/$repo/realms/$realm/realm.json"
  done
  local session="$work/summaries.in"
  printf '%s\n' '{"proto":"txq-sync/2","repo":"'"$repo"'","caps":[],"nonce":"bm9uY2U"}' \
    '{"cmd":"summaries"}' '{"cmd":"bye"}' >"$session"
  # The first session builds every realm's index and summary cache.
  "$serve" --root "$root" "$repo" <"$session" >/dev/null
  echo "== summaries of $summary_realms realms of $((2 * size)) records"
  hyperfine --style basic --export-json "$work/run.json" --warmup 2 --runs "$runs" \
    -n current "$serve --root $root $repo <$session" \
    -n changed "$serve --root $root $repo <$session" \
    --prepare 'true' --prepare "touch $segment"
  python3 - "$work/run.json" >"$work/means" <<'EOF'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print("%.3f %.3f" % (r["current"] * 1e3, r["changed"] * 1e3))
EOF
  local current changed
  read -r current changed <"$work/means"
  note "summaries session, $summary_realms realms, caches current (target < 50 ms)" \
    "$((2 * size)) records" "$current" 0 ms
  note "summaries session, $summary_realms realms, all changed (target < 50 ms)" \
    "$((2 * size)) records" "$changed" 0 ms
  rm -rf "${root:?}/repos/$repo"
}

# ---- git import -------------------------------------------------------------------------------
import_case() {
  local commits=$1 src="$work/import-source"
  rm -rf "$src"
  git init -q -b main "$src"
  python3 - "$commits" <<'EOF' | git -C "$src" fast-import --quiet
import random, sys
commits, files = int(sys.argv[1]), 200
rng = random.Random(30)
def body(i, version):
    lines = ["file %d line %d: %s" % (i, n, "x" * rng.randrange(10, 40)) for n in range(60)]
    lines[version % 60] = "version %d" % version
    return ("\n".join(lines) + "\n").encode()
out = sys.stdout.buffer
for c in range(commits):
    msg = ("commit %d\n" % c).encode()
    out.write(b"commit refs/heads/main\n")
    out.write(b"committer bench <bench@example.invalid> %d +0000\n" % (1700000000 + c * 60))
    out.write(b"data %d\n%s" % (len(msg), msg))
    for i in (range(files) if c == 0 else rng.sample(range(files), 3)):
        data = body(i, c)
        out.write(b"M 100644 inline d%d/f%d.txt\ndata %d\n%s\n" % (i // 100, i, len(data), data))
    out.write(b"\n")
EOF
  git -C "$src" reset -q --hard main
  compare "git import" "$commits commits" "$work" "$txq init --from-git $work/t" \
    "sh -c 'git -C $src fast-export --all | git -C $work/g fast-import --quiet'" \
    --runs "$cold_runs" \
    --prepare "rm -rf $work/t && cp -a $src $work/t" --prepare "rm -rf $work/g && git init -q $work/g"
  rm -rf "$src" "$work/t" "$work/g"
}

# ---- the run ----------------------------------------------------------------------------------
start_sshd
compare "start-up: txq --help vs git --version" "" "$work" "$txq --help" "git --version" \
  --warmup 3 --runs "$runs"
largest_clone=$(echo $clone_sizes | awk '{print $NF}')
sizes=$(if picked push || picked summaries; then printf '%s\n' $push_sizes; fi
  if picked clone; then printf '%s\n' $clone_sizes; fi
  if picked large || picked log || picked first-push; then echo "$largest_clone"; fi)
for size in $(printf '%s\n' $sizes | sort -n -u); do
  grow "$size"
  if picked push; then
    for p in $push_sizes; do [ "$p" = "$size" ] && push_one "$size"; done
  fi
  if picked clone; then
    for c in $clone_sizes; do [ "$c" = "$size" ] && clone_cases "$size"; done
  fi
  picked summaries && [ "$size" = "$(echo $push_sizes | awk '{print $2}')" ] && summaries_case "$size"
  if [ "$size" = "$largest_clone" ]; then
    if picked log; then log_case "$((size + built_extra))"; fi
    if picked first-push; then first_push_case "$((size + built_extra))"; fi
    if picked large; then large_clone_cases "$size"; fi
  fi
done
if picked import; then
  for commits in $import_sizes; do import_case "$commits"; done
fi

# ---- the table --------------------------------------------------------------------------------
echo
python3 - "$results" <<'EOF'
import math, re, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
def fmt(v, unit):
    return "%10.1f %-3s" % (float(v), unit)
print("%-72s %14s %14s %8s" % ("case", "txq", "git", "txq/git"))
for name, size, t, g, unit in rows:
    label = name + (" @ %s" % size if size else "")
    ratio = "%7.2fx" % (float(t) / float(g)) if float(g) > 0 else "       -"
    print("%-72s %14s %14s %s" % (label, fmt(t, unit), fmt(float(g), unit), ratio))
print()
print("cost exponents of one pushed change, between sizes: log10(time ratio) / log10(size ratio)")
for case in ("push of one new change", "  the server's CPU time in it"):
    pts = [(int(re.match(r"\d+", s).group()), float(t), float(g))
           for n, s, t, g, _ in rows if n == case]
    for (s0, t0, g0), (s1, t1, g1) in zip(pts, pts[1:]):
        span = math.log10(s1 / s0)
        e_t = math.log10(t1 / t0) / span if t0 > 0 and t1 > 0 else float("nan")
        e_g = math.log10(g1 / g0) / span if g0 > 0 and g1 > 0 else float("nan")
        print("%-40s %9d -> %-9d records   txq %5.2f   git %5.2f" % (case.strip(), s0, s1, e_t, e_g))
EOF
