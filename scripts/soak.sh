#!/usr/bin/env bash
# Races the bundled tool RUNS times (default 100), PARALLEL at once (default
# 4), then checks that nothing was left behind: no sandbox in a private
# TMPDIR, no stand-in process alive, no zombie. A shorter pass with the fake
# tool checks that no tool run inherited a descriptor of the program (also
# in a stress of 2 x RUNS races, 64 at once), and
# races HOSTILE_RUNS times (default 3) against each of a few ways the tool
# can misbehave (listeners that will not die, processes left behind, floods),
# checking each run's status and that nothing of it is alive once it exits.
# Expects a build in $BUILD_DIR (default build), e.g. from run_tests.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100}
parallel=${2:-4}
hostile_runs=${3:-3}
build=$(realpath "${BUILD_DIR:-build}")
program=$build/stream_hook_race
fake_program=$build/stream_hook_race_fake
fake=$build/tests/stream_hook_race_fake_zarn
zarn=$build/tools/zarn/zarn

scratch=$(mktemp -d)
export TMPDIR=$scratch/tmp
mkdir -p "$TMPDIR" "$scratch/logs"
problems=0
problem() { echo "soak: $*" >&2; problems=$((problems + 1)); }

# Processes of a race: every tool run, and whatever it started, has its
# sandbox, inside our TMPDIR, as HOME.
race_processes() {
  grep -lz "^HOME=$TMPDIR/" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/||; s|/environ$||' || true
}
# This script's own processes, "pid state command", zombies included: its
# descendants however deep. Others on the machine (another soak, a test
# suite) are not its business.
own_processes() {
  ps -eo pid=,ppid=,stat=,comm= | awk -v root=$$ '
    { parent[$1] = $2; state[$1] = $3; name[$1] = $4 }
    END {
      for (pid in parent) {
        up = parent[pid]
        while (up != root && up in parent && up > 1) up = parent[up]
        if (up == root) print pid, state[pid], name[pid]
      }
    }'
}
kill_race_processes() {
  local pid
  for pid in $(race_processes); do kill -KILL "$pid" 2>/dev/null || true; done
}
# A problem, prefixed with what was run, for each sandbox left in TMPDIR.
check_tmpdir_empty() {
  local leftover
  leftover=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 | wc -l)
  [ "$leftover" -eq 0 ] || problem "$1$leftover sandbox directories left in TMPDIR"
}
clean_up() {
  kill_race_processes
  chmod -R u+w "$scratch" 2>/dev/null || true
  rm -rf "$scratch"
}
trap clean_up EXIT

echo "soak: $runs races, $parallel at a time"
started=$(date +%s%N)
seq "$runs" | xargs -P "$parallel" -I{} sh -c '"$1" > "$2/{}.log" 2>&1 || echo "exit $?" >> "$2/{}.log"' _ "$program" "$scratch/logs" || true
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
failed=$( (grep -l '^exit ' "$scratch"/logs/*.log || true) | wc -l)
echo "soak: $((runs - failed)) of $runs passed in ${elapsed_ms} ms"
[ "$failed" -eq 0 ] || { problem "$failed runs failed, e.g.:"; cat "$(grep -l '^exit ' "$scratch"/logs/*.log | head -n 1)" >&2; }

# Listeners are killed and reaped before a run ends; give stragglers a moment anyway.
sleep 0.2
check_tmpdir_empty ""
# Ours: below this script, or (reparented away from it) in a sandbox of our TMPDIR.
alive=0
for pid in $( (own_processes | awk '{print $1}'; race_processes) | sort -u); do
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$zarn" ] && alive=$((alive + 1))
done
[ "$alive" -eq 0 ] || problem "$alive stand-in processes still alive"
zombies=$(own_processes | awk '$2 ~ /^Z/ && ($3 == "zarn" || $3 ~ /^stream_hook_rac/)' | wc -l)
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

  # The same in one stress with many races at once: every race starts its
  # tools while others hold pipes open, and none may leak into another's.
  stress_runs=$((runs * 2))
  FAKE_ZARN_REPORT=$scratch/stress.report "$fake_program" --runs "$stress_runs" --jobs 64 > "$scratch/stress.log" 2>&1 ||
    { problem "a stress against the fake failed:"; tail -n 20 "$scratch/stress.log" >&2; }
  seen=$(awk '{print $3}' "$scratch/stress.report" | sort -u)
  [ "$seen" = "$expected" ] || problem "tool runs of a stress held descriptors '$seen', expected '$expected'"
  left=$(race_processes | tr '\n' ' ')
  [ -z "$left" ] || problem "processes of the stress alive after it exited: $left"
  check_tmpdir_empty "the stress: "
  echo "soak: a stress of $stress_runs races, 64 at once: $(wc -l < "$scratch/stress.report") tool runs checked"
fi

# Hostile modes of the fake, "mode:expected status". Each run is checked at
# once after it exits: a process of the run still alive is a leftover, not a
# straggler.
if [ -x "$fake_program" ]; then
  hostile_modes="stubborn,no_info:101 stubborn,send_exit_3:101 late_start,no_info:101 send_kills_group:101
                 send_sleeper:0 hook_sleeper:0 stop_sleeper:0 listener_setsid_sleeper:0 grandchild_yes:0
                 stderr_flood:0 hook_floods_first,big_session:0"
  hostile_total=0
  # A program that keeps a tool's endless output fails against a 1 GiB cap on
  # its address space instead of taking the machine's memory; sanitizer
  # builds reserve far more address space than that and run uncapped.
  memory_cap=1048576
  if grep -qaE '__(a|t)san_init' "$fake_program"; then memory_cap=unlimited; fi
  for entry in $hostile_modes; do
    mode=${entry%:*}
    want=${entry##*:}
    for _ in $(seq "$hostile_runs"); do
      hostile_total=$((hostile_total + 1))
      started=$(date +%s%N)
      status=0
      # timeout runs the program in a process group of its own, so that a
      # tool signalling its group cannot reach this script.
      (ulimit -v "$memory_cap" && FAKE_ZARN_MODE=$mode exec timeout -s KILL 60 "$fake_program") \
        > "$scratch/hostile.log" 2>&1 || status=$?
      left=$(race_processes | tr '\n' ' ')
      elapsed_ms=$((($(date +%s%N) - started) / 1000000))
      [ "$status" -eq "$want" ] || { problem "$mode: exit status $status, expected $want:"; tail -n 20 "$scratch/hostile.log" >&2; echo >&2; }
      [ -z "$left" ] || problem "$mode: processes of the run alive after it exited: $left"
      [ "$elapsed_ms" -lt 30000 ] || problem "$mode: took ${elapsed_ms} ms"
      for pid in $left; do kill -KILL "$pid" 2>/dev/null || true; done
      # A listener that outlived its run may recreate its home a moment later.
      [ "$mode" != late_start,no_info ] || sleep 1
      check_tmpdir_empty "$mode: "
      kill_race_processes
      chmod -R u+w "$TMPDIR" && find "$TMPDIR" -mindepth 1 -delete
    done
  done
  echo "soak: $hostile_total races against a misbehaving tool checked"
fi

[ "$problems" -eq 0 ] && echo "soak: nothing left behind"
exit $((problems > 0))
