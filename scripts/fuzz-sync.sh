#!/bin/sh
# Fuzzes the sync protocol's message readers and the pack frame check with libFuzzer for a bounded
# time (not part of CI; CI replays the saved corpus as an ordinary test).
#
#   scripts/fuzz-sync.sh [SECONDS]     default 60
#
# Builds with clang into build-fuzz/ (TXQ_FUZZ=ON), starts from the saved corpus in
# libs/sync/fuzz/corpus and keeps what it finds in build-fuzz/sync-corpus. A crash leaves its
# input in build-fuzz/ and ends with a non-zero status; to keep an input for the replay test,
# copy it into libs/sync/fuzz/corpus (its first byte picks the target).
set -eu
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTXQ_FUZZ=ON >/dev/null
ninja -C "$build" sync_fuzz

mkdir -p "$build/sync-corpus"
cd "$build"
exec ./libs/sync/sync_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  "$build/sync-corpus" "$root/libs/sync/fuzz/corpus"
