#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then every test again
# under AddressSanitizer and UndefinedBehaviorSanitizer (the end-to-end tests then drive the
# sanitized txq).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

scripts/setup.sh

echo "== guards: formatting and include direction"
scripts/check-format.sh
scripts/check-includes.sh

echo "== build (RelWithDebInfo)"
scripts/build.sh build
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

# The sanitizer tree is built next to this one: drop the object files already linked so
# the two trees never need the disk at once.
find build -name '*.o' -delete
echo "== build (ASan + UBSan)"
scripts/build.sh build-asan -DTXQ_SANITIZE=ON
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
echo "== all tests passed"
