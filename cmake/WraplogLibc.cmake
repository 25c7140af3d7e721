# SPDX-License-Identifier: MIT
# Which C library the build is for, found at configure time:
# WRAPLOG_LIBC is glibc, musl or other, and WRAPLOG_LIBC_SONAME the name
# the built library needs it under.  The tests' stand-ins for libc calls
# (tests/faults, tests/daemon) are glibc's: its *64 names and
# __libc_calloc.
include(CheckCSourceCompiles)
include(CMakePushCheckState)

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_QUIET ON)
check_c_source_compiles([[
#include <features.h>
#if !defined(__GLIBC__) || defined(__UCLIBC__)
#error not glibc
#endif
int main(void) { return 0; }
]] wraplog_libc_is_glibc)
if(NOT wraplog_libc_is_glibc)
  # musl defines no macro of its own; it is the C library whose
  # <stdio.h> gives no __GLIBC__ and no __UCLIBC__ on Linux, and whose
  # compiler names it in its target (x86_64-linux-musl) or is musl-gcc.
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE wraplog_machine
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(wraplog_machine MATCHES "musl" OR CMAKE_C_COMPILER MATCHES "musl")
    set(wraplog_libc_is_musl ON)
  endif()
endif()
cmake_pop_check_state()

if(wraplog_libc_is_glibc)
  set(WRAPLOG_LIBC glibc)
  set(WRAPLOG_LIBC_SONAME libc.so.6)
elseif(wraplog_libc_is_musl)
  set(WRAPLOG_LIBC musl)
  set(WRAPLOG_LIBC_SONAME libc.so)
else()
  set(WRAPLOG_LIBC other)
  set(WRAPLOG_LIBC_SONAME "")
endif()
message(STATUS "C library: ${WRAPLOG_LIBC}")
