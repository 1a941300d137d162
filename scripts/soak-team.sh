#!/usr/bin/env bash
# Runs the three-clone team model for many seeds, longer than CI does: each seed is a fresh run of
# TeamRandomE2e with TXQ_TEAM_SEED set, so a failure prints the seed that replays it (add
# TXQ_TEAM_TRACE=1 to see every command of the run). HOLDERS is how many of the three hold the
# private realm's key (1: Alice alone; 2 or 3: she shares it with Bob, and Carol).
#   scripts/soak-team.sh [SEEDS] [STEPS] [FIRST_SEED] [JOBS] [HOLDERS]
#   (defaults: 50 seeds, 80 steps, seed 1, 4 runs at a time, 1 holder; TXQ_SOAK_BUILD names
#   another build folder than build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seeds=${1:-50}
steps=${2:-80}
first=${3:-1}
jobs=${4:-4}
holders=${5:-1}
bin="$root/${TXQ_SOAK_BUILD:-build}/tests/e2e/txq_e2e_test"
[[ -x "$bin" ]] || { echo "build $bin first (cmake --build build --target txq_e2e_test)" >&2; exit 2; }
export bin steps holders
one() {
  local seed=$1
  if TXQ_TEAM_SEED=$seed TXQ_TEAM_STEPS=$steps TXQ_TEAM_HOLDERS=$holders "$bin" \
      --gtest_filter='Seeds/TeamRandomE2e.RandomTeamWorkNeverUndoesARecordedChange/1' \
      >"/tmp/soak-team-$holders-$seed.log" 2>&1; then
    echo "seed $seed ok"
  else
    echo "seed $seed failed: TXQ_TEAM_SEED=$seed TXQ_TEAM_STEPS=$steps TXQ_TEAM_HOLDERS=$holders" \
      "(log /tmp/soak-team-$holders-$seed.log)"
  fi
}
export -f one
results=$(seq "$first" $((first + seeds - 1)) | xargs -P "$jobs" -I{} bash -c 'one {}')
grep failed <<<"$results" || true
failed=$(grep -c failed <<<"$results" || true)
echo "$failed of $seeds seeds failed"
[[ $failed -eq 0 ]]
