# SPDX-License-Identifier: MIT
# The format attribute catches a mismatched record argument:
#   cmake -DCC=<compiler> -DINCLUDE=<dir> -DSOURCE=format_host.c -P check_format.cmake
# The matching host must compile and the mismatched one must not, with a
# format diagnostic (not some other error).
set(flags -std=c99 -fsyntax-only -Wall -Werror=format -I${INCLUDE})

execute_process(COMMAND ${CC} ${flags} ${SOURCE}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the matching host does not compile:\n${err}")
endif()

execute_process(COMMAND ${CC} ${flags} -DWRAPLOG_MISMATCH ${SOURCE}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "a %d given a string compiled without a format error")
endif()
if(NOT err MATCHES "-Werror=format|-Wformat")
  message(FATAL_ERROR "the mismatched host failed, but not on its format:\n${err}")
endif()
message(STATUS "mismatched argument rejected:\n${err}")
