#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format (the checked-in .clang-format)
# makes of it. Fix with: git ls-files '*.cc' '*.h' | xargs clang-format -i
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
git ls-files -z '*.cc' '*.h' ':!third_party/**' | xargs -0 clang-format --dry-run --Werror
echo "format: ok"
