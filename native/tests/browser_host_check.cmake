# Runs the browser host with arguments and piped input: one line on stderr, nothing on
# stdout, exit 0; and exit 0 with stderr closed.
execute_process(COMMAND "${HOST}" --any arg INPUT_FILE "${CMAKE_CURRENT_LIST_FILE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit status ${rc}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "unexpected stdout: ${out}")
endif()
if(NOT err STREQUAL "velmora-browser-host is not supported on non-unix operating systems.\n")
  message(FATAL_ERROR "unexpected stderr: [${err}]")
endif()
execute_process(COMMAND sh -c "\"${HOST}\" 2>&-" RESULT_VARIABLE rc2)
if(NOT rc2 EQUAL 0)
  message(FATAL_ERROR "exit status with stderr closed: ${rc2}")
endif()
