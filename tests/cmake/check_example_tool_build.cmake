# cmake -DEXAMPLE_DIR=... -DSOURCE_DIR=... -DBUILD_DIR=... -DGENERATOR=... -DCXX=...
#       -P check_example_tool_build.cmake
# Configures examples/tool-build (which adds the project as a subdirectory
# racing its own zarn target) in BUILD_DIR, checking that nothing leaked
# into it; builds it; runs its race tests, a short hunt and every
# interleaving included, and checks how the stress and the interleave tests
# are registered (and the interleave one not, with its option off) and that
# the stress test wrote its four reports.
# Then builds the same zarn target from the fake tool of SOURCE_DIR's tests
# and checks that the stress test fails against its racy mode: a tool's CI
# must go red on a duplicate, not only green on a correct tool.

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

set(report ${BUILD_DIR}/stream_hook_race_stress)
set(interleave_report ${BUILD_DIR}/stream_hook_race_interleave)
set(reports ${report}.xml ${report}.json ${report}.jsonl ${report}.html)

# Stops the script unless the last stress run left every report behind.
# `output` is what that run printed, shown when one is missing.
function(check_reports_written output)
  foreach(file IN LISTS reports)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "the stress test wrote no ${file}${output}")
    endif()
    file(SIZE ${file} size)
    if(size EQUAL 0)
      message(FATAL_ERROR "the stress test left ${file} empty${output}")
    endif()
  endforeach()
endfunction()

# Stops the script unless the example's ctest would run exactly the race
# tests, the interleave one only where `interleave` is ON, the stress one
# with the arguments after `timeout` and that timeout.
function(check_registration interleave expected_timeout)
  set(expected_arguments ${ARGN})
  execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${BUILD_DIR} --show-only=json-v1
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ctest --show-only failed: ${status}")
  endif()
  set(problems "")
  set(race_tests "")
  string(JSON count LENGTH "${listing}" tests)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON name GET "${listing}" tests ${index} name)
    list(APPEND race_tests ${name})
    if(NOT name MATCHES "^stream_hook_race_(stress|interleave)$")
      continue()
    endif()
    string(JSON command GET "${listing}" tests ${index} command)
    set(arguments "")
    string(JSON argument_count LENGTH "${command}")
    math(EXPR last_argument "${argument_count} - 1")
    foreach(argument_index RANGE 1 ${last_argument})
      string(JSON argument GET "${command}" ${argument_index})
      list(APPEND arguments "${argument}")
    endforeach()
    foreach(property IN ITEMS LABELS TIMEOUT SKIP_REGULAR_EXPRESSION)
      unset(property_${property})
    endforeach()
    string(JSON property_count LENGTH "${listing}" tests ${index} properties)
    math(EXPR last_property "${property_count} - 1")
    foreach(property_index RANGE ${last_property})
      string(JSON property GET "${listing}" tests ${index} properties ${property_index} name)
      string(JSON value GET "${listing}" tests ${index} properties ${property_index} value)
      set(property_${property} "${value}")
    endforeach()
    string(REGEX REPLACE "[ \n]" "" labels "${property_LABELS}")
    if(name STREQUAL "stream_hook_race_interleave")
      # Every order once, without the send held; skipped where the machine refuses the mode.
      set(expected_interleave --interleave --junit ${interleave_report}.xml --summary-json ${interleave_report}.json)
      if(NOT arguments STREQUAL expected_interleave)
        string(APPEND problems "\n  interleave arguments: '${arguments}', expected '${expected_interleave}'")
      endif()
      if(NOT labels STREQUAL "[\"interleave\",\"race\"]")
        string(APPEND problems "\n  interleave LABELS: '${labels}', expected race and interleave")
      endif()
      if(NOT property_SKIP_REGULAR_EXPRESSION MATCHES "error: --interleave is not available here: ")
        string(APPEND problems "\n  interleave SKIP_REGULAR_EXPRESSION: '${property_SKIP_REGULAR_EXPRESSION}', "
                               "expected the mode's refusal line")
      endif()
      if(NOT property_TIMEOUT MATCHES "^600(\\.0*)?$")
        string(APPEND problems "\n  interleave TIMEOUT: '${property_TIMEOUT}', expected 600")
      endif()
      continue()
    endif()
    if(NOT arguments STREQUAL expected_arguments)
      string(APPEND problems "\n  stress arguments: '${arguments}', expected '${expected_arguments}'")
    endif()
    # (PROCESSORS 1 is CTest's default, which the listing leaves out.)
    if(NOT labels STREQUAL "[\"race\",\"stress\"]")
      string(APPEND problems "\n  stress LABELS: '${labels}', expected race and stress")
    endif()
    if(NOT property_TIMEOUT MATCHES "^${expected_timeout}(\\.0*)?$")
      string(APPEND problems "\n  stress TIMEOUT: '${property_TIMEOUT}', expected ${expected_timeout}")
    endif()
  endforeach()
  list(SORT race_tests)
  set(expected_tests stream_hook_race)
  if(interleave)
    list(APPEND expected_tests stream_hook_race_interleave)
  endif()
  list(APPEND expected_tests stream_hook_race_stress)
  if(NOT race_tests STREQUAL expected_tests)
    string(APPEND problems "\n  the example's tests: '${race_tests}', expected '${expected_tests}'")
  endif()
  if(problems)
    message(FATAL_ERROR "the race tests are not registered as expected:${problems}")
  endif()
endfunction()

set(report_arguments --junit ${report}.xml --summary-json ${report}.json --record ${report}.jsonl
                     --html ${report}.html)

# The bundled stand-in keeps the promise: the race tests pass (the
# interleave one, where this machine cannot hold a tool's calls, skipped).
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${BUILD_DIR} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DEXAMPLE_CHECK_PREFIX=ON -DSTREAM_HOOK_RACE_STRESS_DURATION=3s -DSTREAM_HOOK_RACE_STRESS_JOBS=3
    -DCMAKE_UNITY_BUILD=${UNITY})
run(${CMAKE_COMMAND} --build ${BUILD_DIR})
run(${CMAKE_CTEST_COMMAND} --test-dir ${BUILD_DIR} -L race --output-on-failure --no-tests=error)
check_reports_written("")
# 3 s of racing and 300 s for the rest.
check_registration(ON 303 --hunt --duration 3s --jobs 3 ${report_arguments})

# The fake tool's racy mode breaks it: the hunt must find the duplicate and
# fail the test, with reports written for whoever reads the CI's artifacts.
# (Its sources are a list, which a -D argument would split: an initial cache sets it.)
include(${SOURCE_DIR}/tests/helpers/fake_zarn/sources.cmake)
file(WRITE ${BUILD_DIR}/fake_zarn_sources.cmake
     "set(EXAMPLE_ZARN_SOURCE \"${fake_zarn_posix_sources}\" CACHE FILEPATH \"\" FORCE)\n")
run(${CMAKE_COMMAND} -C ${BUILD_DIR}/fake_zarn_sources.cmake -S ${EXAMPLE_DIR} -B ${BUILD_DIR}
    -DSTREAM_HOOK_RACE_STRESS_DURATION=20s -DSTREAM_HOOK_RACE_STRESS_JOBS=)
check_registration(ON 320 --hunt --duration 20s ${report_arguments})
run(${CMAKE_COMMAND} --build ${BUILD_DIR})
file(REMOVE ${reports})
execute_process(COMMAND ${CMAKE_COMMAND} -E env FAKE_ZARN_MODE=racy
                        ${CMAKE_CTEST_COMMAND} --test-dir ${BUILD_DIR} -R ^stream_hook_race_stress$
                        --output-on-failure --no-tests=error
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
set(output ":\n${output}")
if(status EQUAL 0)
  message(FATAL_ERROR "the stress test passed against the racy fake tool${output}")
endif()
check_reports_written("${output}")
file(READ ${report}.xml junit)
if(NOT junit MATCHES "<failure[^>]* type=\"duplicated\"")
  message(FATAL_ERROR "the stress test failed, but ${report}.xml holds no duplicated run${output}")
endif()

# Its racy_remove mode, whose mark is the message's removal, delivers twice
# in 12 of the 20 orders: the interleave test fails, where the machine can
# hold a tool's calls.
file(REMOVE ${interleave_report}.xml ${interleave_report}.json)
execute_process(COMMAND ${CMAKE_COMMAND} -E env FAKE_ZARN_MODE=racy_remove
                        ${CMAKE_CTEST_COMMAND} --test-dir ${BUILD_DIR} -R ^stream_hook_race_interleave$
                        --output-on-failure --no-tests=error
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
set(output ":\n${output}")
if(output MATCHES "stream_hook_race_interleave[ .]*\\*\\*\\*Skipped")
  if(NOT output MATCHES "error: --interleave is not available here: ")
    message(FATAL_ERROR "the interleave test was skipped without the mode's refusal${output}")
  endif()
  message(STATUS "the interleave test is skipped here: this machine refuses --interleave")
else()
  if(status EQUAL 0)
    message(FATAL_ERROR "the interleave test passed against the fake tool's racy_remove mode${output}")
  endif()
  file(READ ${interleave_report}.xml junit)
  if(NOT junit MATCHES "<failure[^>]* type=\"duplicated\"")
    message(FATAL_ERROR "the interleave test failed, but ${interleave_report}.xml holds no duplicated order${output}")
  endif()
  if(NOT EXISTS ${interleave_report}.json)
    message(FATAL_ERROR "the interleave test wrote no ${interleave_report}.json${output}")
  endif()
endif()

# A tool whose listener never delivers passes every run, but the two paths
# never met: ctest shows the stress test as skipped, not as a pass. (A plain
# stress: 16 at once make enough runs in 3 s to say so.)
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${BUILD_DIR} -DSTREAM_HOOK_RACE_STRESS_DURATION=3s
    -DSTREAM_HOOK_RACE_STRESS_HUNT=OFF)
execute_process(COMMAND ${CMAKE_COMMAND} -E env FAKE_ZARN_MODE=hook_only
                        ${CMAKE_CTEST_COMMAND} --test-dir ${BUILD_DIR} -R ^stream_hook_race_stress$
                        --output-on-failure --no-tests=error
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
set(output ":\n${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the stress test failed against a tool whose listener never delivers${output}")
endif()
if(NOT output MATCHES "stream_hook_race_stress[ .]*\\*\\*\\*Skipped")
  message(FATAL_ERROR "the stress test of a race never exercised was not shown as skipped${output}")
endif()

# With STREAM_HOOK_RACE_INTERLEAVE off the interleave test is not registered.
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${BUILD_DIR} -DSTREAM_HOOK_RACE_INTERLEAVE=OFF)
check_registration(OFF 303 --duration 3s --jobs 16 ${report_arguments})
