#!/usr/bin/env bash
# Runs the three-clone team model for many seeds, longer than CI does: each seed is a fresh run of
# TeamRandomE2e with TXQ_TEAM_SEED set, so a failure prints the seed that replays it.
#   scripts/soak-team.sh [SEEDS] [STEPS] [FIRST_SEED]   (defaults: 50 seeds, 80 steps, seed 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seeds=${1:-50}
steps=${2:-80}
first=${3:-1}
bin="$root/build/tests/e2e/txq_e2e_test"
[[ -x "$bin" ]] || { echo "build $bin first (cmake --build build --target txq_e2e_test)" >&2; exit 2; }
failed=0
for ((seed = first; seed < first + seeds; seed++)); do
  if ! TXQ_TEAM_SEED=$seed TXQ_TEAM_STEPS=$steps "$bin" \
      --gtest_filter='Seeds/TeamRandomE2e.RandomTeamWorkNeverUndoesARecordedChange/1' \
      >"/tmp/soak-team-$seed.log" 2>&1; then
    echo "seed $seed failed: TXQ_TEAM_SEED=$seed TXQ_TEAM_STEPS=$steps (log /tmp/soak-team-$seed.log)"
    failed=$((failed + 1))
  fi
done
echo "$failed of $seeds seeds failed"
[[ $failed -eq 0 ]]
