#!/usr/bin/env bash
# Runs the leak-oracle property test (tests/e2e/leak_oracle_test.cc) over many seeds, each with a
# longer sequence than CI runs: scripts/soak-leak-oracle.sh [SEEDS [STEPS [FIRST]]]
# (default 50 seeds of 80 steps from seed 100). Needs a build in build/ (scripts/build.sh). Stops
# at the first seed that fails and prints how to replay it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seeds=${1:-50}
steps=${2:-80}
first=${3:-100}
test_bin="$root/build/tests/e2e/txq_e2e_test"
[[ -x "$test_bin" ]] || { echo "no $test_bin; build first (scripts/build.sh)" >&2; exit 2; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}
for ((seed = first; seed < first + seeds; seed++)); do
  if ! TXQ_LEAK_SEED=$seed TXQ_LEAK_STEPS=$steps "$test_bin" \
      --gtest_filter='LeakOracle.*' --gtest_brief=1; then
    echo "seed $seed failed; replay: TXQ_LEAK_SEED=$seed TXQ_LEAK_STEPS=$steps TXQ_LEAK_TRACE=1" \
      "$test_bin --gtest_filter='LeakOracle.*'" >&2
    exit 1
  fi
done
echo "$seeds seed(s) of $steps steps: no leak"
