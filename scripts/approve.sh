#!/usr/bin/env bash
# Approves the reports' texts as they are now: builds the approved-output
# tests, runs them so that they write what they print over
# tests/approved/*.txt, and copies each file into the blocks of README.md
# and docs/*.md marked `<!-- approved: NAME -->`. Read `git diff` after it:
# what changed there is what a reader will now see.
#   scripts/approve.sh        # BUILD_DIR (default build) is configured if need be
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[[ -f $build/CMakeCache.txt ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$build" --target stream_hook_race_approved_tests
STREAM_HOOK_RACE_APPROVE=1 "$build/tests/stream_hook_race_approved_tests" --gtest_brief=1
scripts/approved_docs.sh --write
git status --short -- tests/approved README.md docs
