#!/usr/bin/env bash
# Races the bundled tool RUNS times (default 100), PARALLEL at once (default
# 4), then checks that nothing was left behind: no sandbox in a private
# TMPDIR, no stand-in process alive, no zombie. A shorter pass with the fake
# tool checks that no tool run inherited a descriptor of the program.
# Expects a build in $BUILD_DIR (default build), e.g. from run_tests.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100}
parallel=${2:-4}
build=$(realpath "${BUILD_DIR:-build}")
program=$build/stream_hook_race
fake_program=$build/stream_hook_race_fake
fake=$build/tests/stream_hook_race_fake_zarn
zarn=$build/tools/zarn/zarn

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch/tmp
mkdir -p "$TMPDIR" "$scratch/logs"
problems=0
problem() { echo "soak: $*" >&2; problems=$((problems + 1)); }

echo "soak: $runs races, $parallel at a time"
started=$(date +%s%N)
seq "$runs" | xargs -P "$parallel" -I{} sh -c '"$1" > "$2/{}.log" 2>&1 || echo "exit $?" >> "$2/{}.log"' _ "$program" "$scratch/logs" || true
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
failed=$( (grep -l '^exit ' "$scratch"/logs/*.log || true) | wc -l)
echo "soak: $((runs - failed)) of $runs passed in ${elapsed_ms} ms"
[ "$failed" -eq 0 ] || { problem "$failed runs failed, e.g.:"; cat "$(grep -l '^exit ' "$scratch"/logs/*.log | head -n 1)" >&2; }

# Listeners are killed and reaped before a run ends; give stragglers a moment anyway.
sleep 0.2
leftover=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 | wc -l)
[ "$leftover" -eq 0 ] || problem "$leftover sandbox directories left in TMPDIR"
alive=0
for proc in /proc/[0-9]*; do
  [ "$(readlink "$proc/exe" 2>/dev/null)" = "$zarn" ] && alive=$((alive + 1))
done
[ "$alive" -eq 0 ] || problem "$alive stand-in processes still alive"
zombies=$(ps -eo stat=,comm= | awk '$1 ~ /^Z/ && ($2 == "zarn" || $2 ~ /^stream_hook_rac/)' | wc -l)
[ "$zombies" -eq 0 ] || problem "$zombies zombies"

# Descriptors: each tool run reports what it holds besides 0-2; it must be
# exactly what any child of this shell inherits, none of the program's.
if [ -x "$fake_program" ]; then
  probe_home=$scratch/probe
  mkdir -p "$probe_home"
  HOME=$probe_home QMR_HOME=$probe_home/.qmr FAKE_ZARN_REPORT=$scratch/probe.report "$fake" stop probe </dev/null >/dev/null 2>&1
  expected=$(awk '{print $3}' "$scratch/probe.report")
  for _ in $(seq 10); do
    FAKE_ZARN_REPORT=$scratch/fds.report "$fake_program" >/dev/null 2>&1 || problem "a race against the fake failed"
  done
  seen=$(awk '{print $3}' "$scratch/fds.report" | sort -u)
  [ "$seen" = "$expected" ] || problem "tool runs held descriptors '$seen', expected '$expected'"
  echo "soak: $(wc -l < "$scratch/fds.report") tool runs checked for inherited descriptors"
fi

[ "$problems" -eq 0 ] && echo "soak: nothing left behind"
exit $((problems > 0))
