#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 20) from the seed corpus in fuzz/corpus. Exits non-zero on any crash;
# crashing inputs are left in build-fuzz/crashes.
#   scripts/fuzz.sh 600        # ten minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${FUZZ_BUILD_DIR:-build-fuzz}
CXX=clang++ cmake -S . -B "$build" -G Ninja -DSTREAM_HOOK_RACE_FUZZ=ON >/dev/null
cmake --build "$build"
mkdir -p "$build/crashes"
status=0
for target in decode_lossy quoted_form line_split; do
  # New inputs go to a scratch corpus, so the seeds in the repository stay as they are.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  echo "fuzzing $target for ${seconds}s"
  if ! "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/crashes/${target}-" "$work" "fuzz/corpus/$target" >"$build/$target.log" 2>&1; then
    echo "$target: crashed; see $build/$target.log and $build/crashes/" >&2
    tail -n 30 "$build/$target.log" >&2
    status=1
  else
    grep -E '^Done' "$build/$target.log" || true
  fi
  rm -rf "$work"
done
exit $status
