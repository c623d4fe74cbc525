# cmake -DPROGRAM=... [-DEMULATOR=...] [-DARGS=a;b] -DEXIT=N -DOUTPUT=regex -P check_program.cmake
# Runs PROGRAM (through EMULATOR when given, e.g. Wine) with ARGS and
# passes when it exits with EXIT and what it printed on stdout and stderr
# together matches OUTPUT.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS} OUTPUT_VARIABLE output ERROR_VARIABLE output
                RESULT_VARIABLE status)
if(NOT status STREQUAL "${EXIT}")
  message(FATAL_ERROR "exit status ${status}, expected ${EXIT}; it printed:\n${output}")
endif()
if(NOT output MATCHES "${OUTPUT}")
  message(FATAL_ERROR "the output does not match '${OUTPUT}':\n${output}")
endif()
