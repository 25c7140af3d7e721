# SPDX-License-Identifier: MIT
# The format attribute catches a mismatched record argument, and a host
# function that hands its format on unchecked:
#   cmake -DCC=<compiler> -DINCLUDE=<dir> -DSOURCE=format_host.c -DSTD=-std=c99 \
#         [-DMISMATCHES=WRAPLOG_MISMATCH,...] -P check_format.cmake
# The matching host must compile and the mismatched one must not, with a
# format diagnostic (not some other error).
set(flags ${STD} -fsyntax-only -Wall -Wformat=2 -Wmissing-format-attribute -Werror
    -I${INCLUDE})

execute_process(COMMAND ${CC} ${flags} ${SOURCE}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the matching host does not compile:\n${err}")
endif()

# Each name in MISMATCHES (comma-separated, default WRAPLOG_MISMATCH)
# builds one mismatched host.
if(NOT MISMATCHES)
  set(MISMATCHES WRAPLOG_MISMATCH)
endif()
string(REPLACE "," ";" MISMATCHES "${MISMATCHES}")
foreach(mismatch ${MISMATCHES})
  execute_process(COMMAND ${CC} ${flags} -D${mismatch} ${SOURCE}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${mismatch}: compiled without a format error")
  endif()
  if(NOT err MATCHES "-Werror=format|-Wformat|suggest-attribute=format")
    message(FATAL_ERROR "${mismatch}: the host failed, but not on its format:\n${err}")
  endif()
  message(STATUS "${mismatch}: rejected on its format:\n${err}")
endforeach()
