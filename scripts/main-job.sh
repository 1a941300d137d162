#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: a short real session of the tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh build
tool=build/libs/core/txq-core-tool

echo "== a record-log line in another key order, read and written back in canonical form"
printf '%s\n' '{"created_at":5,"id":"txq-1","realm_id":"r","nonce":"n","ciphertext":"c","record_type":"content","key_generation":0}' \
  | "$tool" json-check StoreRecord
echo "== a change plaintext, pretty"
printf '%s\n' '{"ops":[{"path":"a.txt","op":"put_file","content_id":"c","plaintext_blake3":"h","byte_len":3,"executable":false}],"message":"m","recorded_at":5,"parents":[]}' \
  | "$tool" json-check ChangePlaintext --pretty
echo "== a malformed line: the reader's message and position"
printf '%s\n' '{"record_type":"change","id":"txq-2"' | "$tool" json-check StoreRecord || true
echo "== record-log lines parsed: known kinds written back canonical, an unknown kind byte for byte"
printf '%s\n' \
  '{"created_at":5,"id":"txq-1","realm_id":"r","nonce":"n","ciphertext":"c","record_type":"content"}' \
  '{"record_type":"content_deflate","id":"txq-3","realm_id":"r","nonce":"n","ciphertext":"c","created_at":6,"key_generation":1}' \
  '{"record_type":"future_kind", "id":"txq-4","realm_id":"r","extra":[1, 2]}' \
  | "$tool" parse-line
echo "== record-log throughput"
build/bench/json_bench --benchmark_min_time=0.2
