# SPDX-License-Identifier: MIT
# The format attribute catches a mismatched record argument:
#   cmake -DCC=<compiler> -DINCLUDE=<dir> -DSOURCE=format_host.c -DSTD=-std=c99 \
#         [-DMISMATCHES=WRAPLOG_MISMATCH;...] -P check_format.cmake
# The matching host must compile and the mismatched one must not, with a
# format diagnostic (not some other error).
set(flags ${STD} -fsyntax-only -Wall -Werror=format -I${INCLUDE})

execute_process(COMMAND ${CC} ${flags} ${SOURCE}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the matching host does not compile:\n${err}")
endif()

# Each name in MISMATCHES (default WRAPLOG_MISMATCH) builds one
# mismatched host.
if(NOT MISMATCHES)
  set(MISMATCHES WRAPLOG_MISMATCH)
endif()
foreach(mismatch ${MISMATCHES})
  execute_process(COMMAND ${CC} ${flags} -D${mismatch} ${SOURCE}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${mismatch}: a %d given a string compiled without a format error")
  endif()
  if(NOT err MATCHES "-Werror=format|-Wformat")
    message(FATAL_ERROR "${mismatch}: the host failed, but not on its format:\n${err}")
  endif()
  message(STATUS "${mismatch}: mismatched argument rejected:\n${err}")
endforeach()
