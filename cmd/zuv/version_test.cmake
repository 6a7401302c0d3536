# The version line, and the usage line with exit code 2 for anything else.
execute_process(COMMAND ${ZUV} version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^zuv [0-9]+\\.[0-9]+\\.[0-9]+ \\([^)]+\\)\n$")
  message(FATAL_ERROR "zuv version: rc=${rc} out='${out}'")
endif()
execute_process(COMMAND ${ZUV} frobnicate RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "^usage: zuv <version\\|init\\|serve")
  message(FATAL_ERROR "zuv frobnicate: rc=${rc} err='${err}'")
endif()
