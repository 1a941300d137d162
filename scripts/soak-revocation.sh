#!/usr/bin/env bash
# Longer searches of the revocation property than the one sequence each CI run makes: N seeded
# sequences (default 50) of S steps (default 20), hostile actors included, each reproducible from
# the seed a failure prints (TXQ_REVOCATION_SEED=S). Needs a build in build/ (scripts/build.sh).
#   scripts/soak-revocation.sh [SEEDS] [STEPS]
# With a first seed, seeds FIRST .. FIRST+SEEDS-1 instead, one process each, going on past a
# failing seed; each seed's verdict is a line "seed S steps N: pass|FAIL" on stdout, the output of
# a failing one is kept in LOGDIR (default build/soak-revocation), and the exit status is 1 when
# any failed.
#   scripts/soak-revocation.sh SEEDS STEPS FIRST [LOGDIR]
# TXQ_SOAK_TEST names another copy of the test program (default build/tests/e2e/txq_e2e_test), so
# that a long run goes on unchanged while the tree is built again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
test="${TXQ_SOAK_TEST:-build/tests/e2e/txq_e2e_test}"
filter='RevocationProperty.NobodyRevokedOpensWhatIsSealedAfterTheRotation'
seeds="${1:-50}"
steps="${2:-20}"
if [[ $# -lt 3 ]]; then
  TXQ_REVOCATION_SEEDS="$seeds" TXQ_REVOCATION_STEPS="$steps" \
    "$test" --gtest_filter="$filter"
  exit
fi
first="$3"
logs="${4:-build/soak-revocation}"
mkdir -p "$logs"
failed=0
for ((seed = first; seed < first + seeds; seed++)); do
  log="$logs/seed-$seed-steps-$steps.log"
  if TXQ_REVOCATION_SEED="$seed" TXQ_REVOCATION_STEPS="$steps" \
    "$test" --gtest_filter="$filter" >"$log" 2>&1; then
    echo "seed $seed steps $steps: pass"
    rm -f "$log"
  else
    echo "seed $seed steps $steps: FAIL ($log)"
    failed=1
  fi
done
exit "$failed"
