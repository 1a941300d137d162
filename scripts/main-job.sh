#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: a short real session of the tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh build
tool=build/libs/core/txq-core-tool
echo "== a record-log line, read and written back in canonical form"
printf '%s\n' '{"created_at":5,"id":"txq-1","realm_id":"r","nonce":"n","ciphertext":"c","record_type":"content","key_generation":0}' \
  | "$tool" json-check StoreRecord
