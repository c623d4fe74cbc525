# Configures a Windows build of the project bound to the tool at TOOL, in
# BUILD (removed afterwards), and checks what became of the path: kept in
# the program byte for byte (EXPECT kept), or refused with the message
# EXPECT names.
#   SOURCE: the project; TOOLCHAIN: the toolchain file; HEADERS: the
#   dependencies' headers
file(REMOVE_RECURSE "${BUILD}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${BUILD}" -G Ninja "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}"
          "-DSTREAM_HOOK_RACE_DEPENDENCY_INCLUDE_DIR=${HEADERS}" -DSTREAM_HOOK_RACE_TESTS=OFF
          "-DSTREAM_HOOK_RACE_ZARN_EXECUTABLE=${TOOL}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(failure "")
if(EXPECT STREQUAL "kept")
  set(generated "${BUILD}/stream_hook_race_tool_path/stream_hook_race-RelWithDebInfo.cc")
  if(NOT status EQUAL 0)
    set(failure "the configure run failed (${status}):\n${err}")
  elseif(NOT EXISTS "${generated}")
    set(failure "no ${generated}")
  else()
    file(READ "${generated}" text)
    string(FIND "${text}" "R\"zarn_path(${TOOL})zarn_path\"" found)
    if(found EQUAL -1)
      set(failure "the program does not keep '${TOOL}':\n${text}")
    endif()
  endif()
else()
  string(REPLACE "\n" " " said "${err}")
  string(REGEX REPLACE "[ \t]+" " " said "${said}")
  string(FIND "${said}" "${EXPECT}" found)
  if(status EQUAL 0 OR found EQUAL -1)
    set(failure "expected the configure run to stop with '${EXPECT}'; it exited ${status}:\n${err}")
  endif()
endif()
file(REMOVE_RECURSE "${BUILD}")
if(NOT failure STREQUAL "")
  message(FATAL_ERROR "${failure}")
endif()
