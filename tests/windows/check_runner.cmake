# cmake -DRUNNER=<emulator command, comma-separated> -DPROGRAM=<exit_status.exe> -P check_runner.cmake
#
# The wine runner ends with the program's own exit status and passes its standard output on.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" RUNNER "${RUNNER}")
foreach(status 0 1 42)
  execute_process(COMMAND ${RUNNER} ${PROGRAM} ${status} RESULT_VARIABLE result OUTPUT_VARIABLE output)
  if(NOT result STREQUAL status)
    message(FATAL_ERROR "exit status ${status} came back as ${result}")
  endif()
  if(NOT output STREQUAL "first line\nsecond line\n")
    message(FATAL_ERROR "standard output came back as [${output}]")
  endif()
endforeach()
