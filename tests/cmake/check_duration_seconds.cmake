# cmake -DMODULE=<cmake/stream_hook_race_tool.cmake> -P check_duration_seconds.cmake
# Checks how stress durations turn into the seconds the stress test's
# timeout is made of: every unit, and rounding up to a whole second.
include(${MODULE})

set(failures "")
foreach(case "60s=60" "0s=0" "90s=90" "1500ms=2" "1000ms=1" "1ms=1" "0ms=0" "2m=120" "1h=3600" "36h=129600")
  string(REPLACE "=" ";" case "${case}")
  list(GET case 0 duration)
  list(GET case 1 expected)
  stream_hook_race_duration_seconds(seconds "${duration}")
  if(NOT seconds STREQUAL expected)
    string(APPEND failures "\n  ${duration}: ${seconds} s, expected ${expected} s")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "wrong durations:${failures}")
endif()
