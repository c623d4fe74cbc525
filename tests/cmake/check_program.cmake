# cmake -DPROGRAM=... [-DEMULATOR=...] [-DARGS=a;b] -DEXIT=N -DOUTPUT=regex [-DFILES=a;b] -P check_program.cmake
# Runs PROGRAM (through EMULATOR when given, e.g. Wine) with ARGS and
# passes when it exits with EXIT, what it printed on stdout and stderr
# together matches OUTPUT, and each of FILES exists afterwards. FILES are
# removed before the run, so that none is left from an earlier one, and
# after it.
if(FILES)
  file(REMOVE ${FILES})
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS} OUTPUT_VARIABLE output ERROR_VARIABLE output
                RESULT_VARIABLE status)
set(missing "")
foreach(file IN LISTS FILES)
  if(NOT EXISTS "${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(FILES)
  file(REMOVE ${FILES})
endif()
if(NOT status STREQUAL "${EXIT}")
  message(FATAL_ERROR "exit status ${status}, expected ${EXIT}; it printed:\n${output}")
endif()
if(NOT output MATCHES "${OUTPUT}")
  message(FATAL_ERROR "the output does not match '${OUTPUT}':\n${output}")
endif()
if(missing)
  message(FATAL_ERROR "it wrote no ${missing}; it printed:\n${output}")
endif()
