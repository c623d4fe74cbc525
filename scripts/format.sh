#!/usr/bin/env bash
# Formats the C++ sources by .clang-format (clang-format 14), or with
# --check only names the files it would change and fails when there is any.
#   scripts/format.sh            # rewrite in place
#   scripts/format.sh --check    # change nothing
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
[[ -z $mode || $mode == --check ]] || { echo "usage: scripts/format.sh [--check]" >&2; exit 2; }
mapfile -t files < <(git ls-files -- src tests bench fuzz tools | grep -E '\.(h|hh|hpp|cc|cpp)$')
if [[ -z $mode ]]; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
status=0
for file in "${files[@]}"; do
  if ! clang-format --style=file --dry-run --Werror "$file" 2>/dev/null; then
    echo "$file"
    status=1
  fi
done
exit $status
