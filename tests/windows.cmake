# The Windows suite, for now the tests of what builds there (the top-level
# CMakeLists.txt says what), run under Wine when cross-built.

# GoogleTest from its source where no Windows build of it is installed
# (Debian's googletest package puts it in /usr/src/googletest).
set(STREAM_HOOK_RACE_GTEST_SOURCE_DIR "" CACHE PATH
    "GoogleTest's source tree, built here instead of finding an installed GoogleTest")
mark_as_advanced(STREAM_HOOK_RACE_GTEST_SOURCE_DIR)
if(NOT STREAM_HOOK_RACE_GTEST_SOURCE_DIR STREQUAL "")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${STREAM_HOOK_RACE_GTEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

add_library(stream_hook_race_portable_test_main OBJECT support/portable_test_main.cc)
target_link_libraries(stream_hook_race_portable_test_main PRIVATE GTest::gtest stream_hook_race_settings)

# One test program `name` from the test files after it.
#   LAYER layer: the layer it tests, linked with those below it
#   PROCESSORS n: how many processors each of its tests keeps busy (default 1)
function(stream_hook_race_add_portable_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LAYER;PROCESSORS" "")
  set(processors 1)
  if(arg_PROCESSORS)
    set(processors ${arg_PROCESSORS})
  endif()
  set(target stream_hook_race_${name})
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:stream_hook_race_portable_test_main>)
  target_include_directories(${target} PRIVATE support helpers)
  target_link_libraries(${target} PRIVATE stream_hook_race_${arg_LAYER} stream_hook_race_settings GTest::gtest
                                          nlohmann_json::nlohmann_json)
  # Wine starts each program in about a second once its prefix exists.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS windows PROCESSORS ${processors})
endfunction()

stream_hook_race_add_portable_test(text_tests LAYER text text/text_test.cc text/windows_command_line_test.cc)
# CommandLineToArgvW, the splitter the quoting is checked against, and the
# platform's conversions to and from its wide text.
target_link_libraries(stream_hook_race_text_tests PRIVATE shell32 stream_hook_race_platform)
stream_hook_race_add_portable_test(platform_tests LAYER platform platform/console_test.cc platform/fd_test.cc
  platform/process_portable_test.cc platform/report_file_portable_test.cc platform/resources_test.cc
  platform/sandbox_directory_test.cc platform/leftover_name_test.cc platform/stream_pump_test.cc platform/tree_copy_portable_test.cc)
add_executable(stream_hook_race_portable_child helpers/portable_child.cc)
target_link_libraries(stream_hook_race_portable_child PRIVATE nlohmann_json::nlohmann_json stream_hook_race_settings
                                                              shell32)
add_dependencies(stream_hook_race_platform_tests stream_hook_race_portable_child)
stream_hook_race_add_portable_test(model_tests LAYER model
  model/fix_comparison_test.cc model/seeded_random_test.cc model/statistics_test.cc model/trace_reading_test.cc
  model/verdict_test.cc model/interleave_order_test.cc model/interleave_fix_test.cc)

# The program itself under Wine, bound to a tool that is not there: its
# help, a bad option, a race and a stress that cannot start a tool; bound
# to the bundled stand-in: a race and a stress that pass.
#   PROGRAM target: the program to run (default: the one bound to no tool)
#   FILES f...: files it must write, after its arguments
function(stream_hook_race_add_program_check name exit output)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "PROGRAM" "FILES")
  set(program stream_hook_race_missing_tool)
  if(arg_PROGRAM)
    set(program ${arg_PROGRAM})
  endif()
  add_test(NAME Windows.${name}
           COMMAND ${CMAKE_COMMAND} "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
                   -DPROGRAM=$<TARGET_FILE:${program}> "-DARGS=${arg_UNPARSED_ARGUMENTS}" -DEXIT=${exit}
                   "-DOUTPUT=${output}" "-DFILES=${arg_FILES}" -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_program.cmake)
  set_tests_properties(Windows.${name} PROPERTIES LABELS windows)
endfunction()
stream_hook_race_add_program_check(ProgramPrintsItsHelp 0 "usage: .*--hunt" --help)
stream_hook_race_add_program_check(ProgramRefusesAnUnknownOption 101
  "error: unrecognized option '--no-such-option'" --no-such-option)
# Windows cannot hold a tool's calls: the mode says so in one line, before any tool runs.
stream_hook_race_add_program_check(InterleaveIsRefusedInOneLine 101
  "error: --interleave is not available here: holding a tool's file calls needs Linux" --interleave)
stream_hook_race_add_program_check(ARaceAgainstAMissingToolFailsWithTheSystemsWords 101
  "spawn failed: [^\n]*not found.*result: FAILED\. 0 passed; 1 failed")
stream_hook_race_add_program_check(AStressAgainstAMissingToolFailsEveryRun 101
  "result: FAILED\. 0 passed; 3 failed; 0 interrupted" --runs 3 -j 2)
stream_hook_race_add_program_check(ARaceAgainstTheStandInPasses 0
  "case stream_and_hook_check_deliver_exactly_once \\.\\.\\. ok.*result: ok\\. 1 passed; 0 failed" PROGRAM stream_hook_race)
set(stand_in_stress_report ${CMAKE_CURRENT_BINARY_DIR}/windows_stand_in_stress)
stream_hook_race_add_program_check(AStressAgainstTheStandInPasses 0 "result: ok\\. 16 passed; 0 failed; 0 interrupted"
  PROGRAM stream_hook_race --runs 16 -j 8 --junit ${stand_in_stress_report}.xml
  --summary-json ${stand_in_stress_report}.json
  FILES ${stand_in_stress_report}.xml ${stand_in_stress_report}.json)

# A Windows user's tool path, bound in a configure run of its own: a drive's
# or a share's path is kept byte for byte, backslashes, spaces and all; a
# relative one is refused.
function(stream_hook_race_add_windows_tool_path_check name tool expect)
  get_filename_component(toolchain "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  add_test(NAME Windows.${name}
           COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
                   -DBUILD=${CMAKE_CURRENT_BINARY_DIR}/windows_tool_path/${name}
                   -DTOOLCHAIN=${toolchain} -DHEADERS=${STREAM_HOOK_RACE_DEPENDENCY_INCLUDE_DIR}
                   "-DTOOL=${tool}" "-DEXPECT=${expect}"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_windows_tool_path.cmake)
  set_tests_properties(Windows.${name} PROPERTIES LABELS windows)
endfunction()
stream_hook_race_add_windows_tool_path_check(ADrivesToolPathIsKept "C:\\Program Files\\zarn (x86)\\zarn.exe" kept)
stream_hook_race_add_windows_tool_path_check(AShareToolPathIsKept "\\\\host\\tools\\zarn.exe" kept)
stream_hook_race_add_windows_tool_path_check(ARelativeToolPathIsRefused "tools\\zarn.exe"
  "STREAM_HOOK_RACE_ZARN_EXECUTABLE must be an absolute path")

# The tests' fake tool, built for Windows, and the program bound to it: its
# default mode is the correct tool, so a race against it passes.
include(${CMAKE_CURRENT_LIST_DIR}/helpers/fake_zarn/sources.cmake)
add_executable(stream_hook_race_fake_zarn ${fake_zarn_windows_sources})
target_link_libraries(stream_hook_race_fake_zarn PRIVATE nlohmann_json::nlohmann_json stream_hook_race_settings shell32)
# Named with backslashes, as a Windows user names it, so that the settings
# file can be seen to hold it with forward slashes.
# (built_tool_prefix: the drive Wine shows the Unix root as, if any.)
set(windows_fake_zarn_path
    "${built_tool_prefix}${CMAKE_CURRENT_BINARY_DIR}/stream_hook_race_fake_zarn${CMAKE_EXECUTABLE_SUFFIX}")
string(REPLACE "/" "\\" windows_fake_zarn_path "${windows_fake_zarn_path}")
add_executable(stream_hook_race_fake ${PROJECT_SOURCE_DIR}/src/cli/stream_hook_race.cc)
target_link_libraries(stream_hook_race_fake PRIVATE stream_hook_race_cli stream_hook_race_settings)
stream_hook_race_bind_tool(stream_hook_race_fake "${windows_fake_zarn_path}")
add_dependencies(stream_hook_race_fake stream_hook_race_fake_zarn)
stream_hook_race_add_program_check(ARaceAgainstTheFakesCorrectToolPasses 0
  "case stream_and_hook_check_deliver_exactly_once \\.\\.\\. ok.*result: ok\\. 1 passed; 0 failed" PROGRAM stream_hook_race_fake)

# The program against the fake, under Wine: the tables of the tool's
# behaviours, what the program owns, its interruption, the hunt and the
# settings file.
set(windows_fake_program_path "${built_tool_prefix}$<TARGET_FILE:stream_hook_race_fake>")
# The program, a listener and a hook check run at once, and their fixed
# pauses need the processors: a Wine process takes tens of milliseconds to
# start, hundreds on a machine that runs more than it has processors for.
stream_hook_race_add_portable_test(end_to_end_tests LAYER cli PROCESSORS 3 end_to_end/tool_behaviour_test.cc
  end_to_end/tool_misbehaviour_test.cc end_to_end/tool_run_input_test.cc end_to_end/windows_ownership_test.cc)
target_compile_definitions(stream_hook_race_end_to_end_tests PRIVATE
  "RACE_PROGRAM_FAKE=\"${windows_fake_program_path}\""
  "RACE_FAKE_TOOL=R\"zarn_path(${windows_fake_zarn_path})zarn_path\"")
add_dependencies(stream_hook_race_end_to_end_tests stream_hook_race_fake)
