#!/usr/bin/env bash
# Longer searches of the revocation property than the one sequence each CI run makes: N seeded
# sequences (default 50) of S steps (default 20), hostile actors included, each reproducible from
# the seed a failure prints (TXQ_REVOCATION_SEED=S). Needs a build in build/ (scripts/build.sh).
#   scripts/soak-revocation.sh [SEEDS] [STEPS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
TXQ_REVOCATION_SEEDS="${1:-50}" TXQ_REVOCATION_STEPS="${2:-20}" \
  build/tests/e2e/txq_e2e_test \
  --gtest_filter='RevocationProperty.NobodyRevokedOpensWhatIsSealedAfterTheRotation'
