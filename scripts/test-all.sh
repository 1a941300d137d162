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
# Every peer a test needs is installed above, so a test that skips itself here means a peer is
# missing: that fails the run instead of passing it unseen.
run_tests() {
  local log
  log=$(mktemp)
  ctest "$@" --output-on-failure -j "$jobs" | tee "$log"
  if grep -q '\*\*\*Skipped' "$log"; then
    echo "tests were skipped (a peer is missing; run scripts/setup.sh):" >&2
    grep '\*\*\*Skipped' "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

echo "== tests"
run_tests --test-dir build

# The sanitizer tree is built next to this one: drop the object files already linked so
# the two trees never need the disk at once.
find build -name '*.o' -delete
echo "== build (ASan + UBSan)"
scripts/build.sh build-asan -DTXQ_SANITIZE=ON
echo "== tests under sanitizers"
# The browser suites drive Chromium and Node, whose side the sanitizers do not see; the web host
# they talk to runs sanitized in its own end-to-end tests, so they run once, above. The fault
# injection suites below make the Nth system call of a kind fail; under the sanitizers that count
# includes the sanitizer runtime's own calls (it aborts on an injected write error), and their
# repeated work at each kill point outlasts the time limit, so they too run once, above.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
  run_tests --test-dir build-asan -LE browser \
  -E 'KeychainCrashE2e\.|CrashTest\.FailedWritesAndFlushesFailTheSessionAndTheNextCompletes'
echo "== all tests passed"
