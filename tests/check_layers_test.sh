#!/usr/bin/env bash
# The include-direction check on small trees: each case is one file that
# includes one header, and what the check must answer for it. Usage:
#   tests/check_layers_test.sh CHECK_SCRIPT
set -uo pipefail
check=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/check_layers_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# file | its include | exit status | what the output must hold ("" for nothing)
cases=(
  'platform/fd.cc|platform/fd.h|0|'
  'platform/console.cc|text/text.h|0|'
  'platform/fd.cc|model/verdict.h|1|src/platform/fd.cc:1: platform -> model (model/verdict.h)'
  'platform/watchdog.cc|race/sandbox.h|1|platform -> race'
  'text/text.cc|model/verdict.h|1|text -> model'
  'model/verdict.cc|text/text.h|0|'
  'model/race_result.h|race/failure.h|1|model -> race'
  'race/race.cc|report/artifacts.h|1|race -> report'
  'race/runner.cc|cli/stress_options.h|1|race -> cli'
  'stress/scheduler.cc|race/race.h|0|'
  'stress/scheduler.cc|race/runner.h|1|stress -> race (race/runner.h; only race/race.h may be used)'
  'stress/scheduler.cc|report/summary_json.h|1|stress -> report'
  'report/junit_report.cc|stress/scheduler.h|1|report -> stress'
  'report/summary_json.cc|platform/fd.h|0|'
  'cli/main.cc|report/summary_json.h|0|'
  'race/race.cc|sandbox.h|0|'
  'report/html_report.cc|nlohmann/json.hpp|0|'
  'extra/thing.cc|platform/fd.h|2|no layer folder'
  'platform/posix/fd.cc|<unistd.h>|0|'
  'platform/linux/cgroup.cc|<sys/stat.h>|0|'
  'platform/windows/fd.cc|<windows.h>|0|'
  'platform/fd.h|<sys/types.h>|1|src/platform/fd.h:1: platform -> the operating system (<sys/types.h>;'
  'race/stream_log.cc|<poll.h>|1|race -> the operating system (<poll.h>;'
  'cli/stress_mode.cc|<pthread.h>|1|cli -> the operating system'
  'report/junit_report.cc|<fcntl.h>|1|report -> the operating system'
  'stress/scheduler.cc|<sys/resource.h>|1|stress -> the operating system'
  'race/runner.cc|<thread>|0|'
  'text/text.cc|<cerrno>|0|'
  # The sides of the platform: their headers are theirs alone.
  'platform/posix/spawn.cc|platform/posix/process_internals.h|0|'
  'platform/posix/spawn.cc|process_internals.h|0|'
  'platform/windows/fd.cc|platform/windows/win32_error.h|0|'
  'platform/windows/fd.cc|platform/fd.h|0|'
  'platform/linux/cgroup.cc|platform/posix/process_internals.h|0|'
  'platform/linux/cgroup.cc|../posix/process_internals.h|0|'
  'race/race.cc|platform/posix/process_internals.h|1|src/race/race.cc:1: race -> platform/posix (platform/posix/process_internals.h; only'
  'cli/main.cc|platform/windows/win32_error.h|1|cli -> platform/windows'
  'report/artifacts.cc|platform/linux/fanotify_marks.h|1|report -> platform/linux'
  'platform/fd_reads.cc|platform/posix/process_internals.h|1|platform -> platform/posix'
  'race/race.cc|../platform/posix/process_internals.h|1|race -> platform/posix'
  'platform/posix/fd.cc|platform/windows/win32_error.h|1|platform/posix -> platform/windows (platform/windows/win32_error.h; platform/posix may include only posix)'
  'platform/posix/fd.cc|../windows/win32_error.h|1|platform/posix -> platform/windows'
  'platform/posix/fd.cc|platform/linux/fanotify_marks.h|1|platform/posix -> platform/linux'
  'platform/windows/fd.cc|platform/posix/process_internals.h|1|platform/windows -> platform/posix'
  'platform/windows/fd.cc|platform/linux/fanotify_marks.h|1|platform/windows -> platform/linux'
  'platform/linux/cgroup.cc|platform/windows/win32_error.h|1|platform/linux -> platform/windows (platform/windows/win32_error.h; platform/linux may include only linux, posix)'
  # A path beside the file is judged by where it leads.
  'platform/fd_reads.cc|../race/sandbox.h|1|platform -> race (../race/sandbox.h)'
  'stress/scheduler.cc|../race/runner.h|1|stress -> race (../race/runner.h; only race/race.h may be used)'
  'stress/scheduler.cc|../race/race.h|0|'
)
# Every header a case may name, so that only the layer decides.
headers=(platform/fd.h text/text.h model/verdict.h race/failure.h race/race.h race/runner.h race/sandbox.h
         report/artifacts.h report/summary_json.h stress/scheduler.h cli/stress_options.h
         platform/posix/process_internals.h platform/linux/fanotify_marks.h platform/windows/win32_error.h)

failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r file include status expected <<<"$entry"
  src="$work/src"
  rm -rf "$src"
  for header in "${headers[@]}"; do mkdir -p "$src/$(dirname "$header")" && : >"$src/$header"; done
  mkdir -p "$src/$(dirname "$file")"
  if [[ $include == \<* ]]; then
    printf '#include %s\n' "$include" >"$src/$file"
  else
    printf '#include "%s"\n' "$include" >"$src/$file"
  fi
  output=$("$check" "$src" 2>&1)
  got=$?
  if [[ $got != "$status" || ( -n $expected && $output != *"$expected"* ) || ( -z $expected && -n $output ) ]]; then
    printf 'FAIL %s including "%s": exit %s, wanted %s; output:\n%s\n' "$file" "$include" "$got" "$status" "$output"
    failed=1
  fi
done
((failed == 0)) && echo "every case answered as expected"
exit $failed
