#!/usr/bin/env bash
# Installs what is missing, builds the tests once with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test once in that build: the unit suites, the
# end-to-end suites (which drive the sanitized txq, txq-serve and txq-web), the fault-injection
# suites and the browser suites. Prints how long each stage took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
build_dir=${TXQ_TEST_BUILD_DIR:-build-asan}

started=$(date +%s)
stage_name=""
stage_start=$started
stage_times=()
# stage NAME: closes the running stage (printing its time) and opens the next.
stage() {
  local now
  now=$(date +%s)
  if [ -n "$stage_name" ]; then
    stage_times+=("$(printf '%-34s %5d s' "$stage_name" $((now - stage_start)))")
    echo "== $stage_name: $((now - stage_start)) s"
  fi
  stage_name=$1
  stage_start=$now
  [ -n "$stage_name" ] && echo "== $stage_name"
  return 0
}

stage "setup"
scripts/setup.sh

stage "guards: formatting, include direction and function length"
scripts/check-format.sh
scripts/check-includes.sh
scripts/check-function-length.sh
scripts/check-js.sh

# One build of everything the tests need, sanitized and optimised (the slow suites stay quick).
# The unity build compiles the sources of each target in batches, so the heavy shared headers are
# read and their templates instantiated once a batch rather than once a file.
stage "build (ASan + UBSan, $jobs cores)"
scripts/build.sh "$build_dir" -DTXQ_SANITIZE=ON -DTXQ_UNITY=ON

# Every peer a test needs is installed above, so a test that skips itself here means a peer is
# missing: that fails the run instead of passing it unseen.
stage "tests (every suite once, sanitized)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
  ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" 2>&1 | tee "$log" || status=$?
if [ "$status" -eq 0 ] && grep -q '\*\*\*Skipped' "$log"; then
  echo "tests were skipped (a peer is missing; run scripts/setup.sh):" >&2
  grep '\*\*\*Skipped' "$log" >&2
  status=1
fi

stage ""
echo "== stage times"
printf '%s\n' "${stage_times[@]}"
printf '%-34s %5d s\n' "total" $(($(date +%s) - started))
if [ "$status" -ne 0 ]; then
  echo "== tests failed" >&2
  exit "$status"
fi
echo "== all tests passed"
