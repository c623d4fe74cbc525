# cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DGENERATOR=... -DCXX=... [-DUNITY=ON] -P check_odd_tool_path.cmake
# Configures the project in BUILD_DIR against a tool path holding characters
# that C++ string literals, CMake and generator expressions treat specially,
# builds the program that prints the path it was built with, and compares
# the output with the path, byte for byte. Nothing needs to exist there.
# Unoptimized (Debug): nothing here depends on the build type, and the
# project builds in about half the time.
# Then installs the program, which races an installed tool, into a staging
# prefix and checks what landed there.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

# A backslash and a t (not a tab), a double quote, spaces, non-ASCII, a
# generator expression, a CMake variable reference, a semicolon.
set(path "/tmp/odd dir/a\\tb\"c é $<ANGLE-R> \${x};y/zarn")

# Not through run(): a function's arguments would split the path at its semicolon.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
          -DSTREAM_HOOK_RACE_BENCH=OFF "-DSTREAM_HOOK_RACE_ZARN_EXECUTABLE=${path}" -DCMAKE_UNITY_BUILD=${UNITY}
          -DCMAKE_BUILD_TYPE=Debug
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configure failed: ${status}")
endif()
run(${CMAKE_COMMAND} --build ${BUILD_DIR} --target stream_hook_race_tool_path_echo stream_hook_race)
execute_process(COMMAND ${BUILD_DIR}/tests/stream_hook_race_tool_path_echo
                OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "stream_hook_race_tool_path_echo failed: ${status}")
endif()
if(NOT printed STREQUAL path)
  message(FATAL_ERROR "the program was built with another path:\n  given: '${path}'\n  built: '${printed}'")
endif()
message(STATUS "tool path kept: '${printed}'")

set(stage ${BUILD_DIR}/stage)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage})
foreach(installed bin/stream_hook_race share/doc/stream_hook_race/README.md)
  if(NOT EXISTS ${stage}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
message(STATUS "installed: the program and its README")
