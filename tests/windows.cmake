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
function(stream_hook_race_add_portable_test name)
  set(target stream_hook_race_${name})
  add_executable(${target} ${ARGN} $<TARGET_OBJECTS:stream_hook_race_portable_test_main>)
  target_include_directories(${target} PRIVATE support helpers)
  target_link_libraries(${target} PRIVATE stream_hook_race_portable stream_hook_race_settings GTest::gtest
                                          nlohmann_json::nlohmann_json)
  # Wine starts each program in about a second once its prefix exists.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS windows)
endfunction()

stream_hook_race_add_portable_test(text_tests text/text_test.cc text/windows_command_line_test.cc)
# CommandLineToArgvW, the splitter the quoting is checked against.
target_link_libraries(stream_hook_race_text_tests PRIVATE shell32)
stream_hook_race_add_portable_test(platform_tests platform/console_test.cc platform/fd_test.cc
  platform/process_portable_test.cc platform/report_file_portable_test.cc platform/resources_test.cc
  platform/sandbox_directory_test.cc platform/stream_pump_test.cc platform/tree_copy_portable_test.cc)
add_executable(stream_hook_race_portable_child helpers/portable_child.cc)
target_link_libraries(stream_hook_race_portable_child PRIVATE nlohmann_json::nlohmann_json stream_hook_race_settings
                                                              shell32)
add_dependencies(stream_hook_race_platform_tests stream_hook_race_portable_child)
stream_hook_race_add_portable_test(model_tests
  model/fix_comparison_test.cc model/seeded_random_test.cc model/statistics_test.cc model/verdict_test.cc)
