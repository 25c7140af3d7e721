# SPDX-License-Identifier: MIT
# Checks the built shared library as a device builder sees it:
#   cmake -DLIB=<libwraplog.so.1.0.0> -DREADELF=<readelf> [-DLIBC_ONLY=ON]
#         [-DLIBC=<libc's name>] -P check_library.cmake
# - the only defined global dynamic symbols are the three calls, each in
#   the version node WRAPLOG_1.0 (and the node's own name);
# - the SONAME is libwraplog.so.1 and the usual links point at the file;
# - with LIBC_ONLY, libc is the only library it needs at run time: glibc's
#   libc.so.6 unless LIBC names another (musl's is libc.so); a library
#   built with a stack protector whose canary is a global of the loader
#   (__stack_chk_guard, as on armhf) needs the loader (ld-*.so*) too.
set(expected_exports file_log_close@@WRAPLOG_1.0 file_log_init@@WRAPLOG_1.0
    rlog_file_write@@WRAPLOG_1.0)
set(version_node WRAPLOG_1.0)
if(NOT LIBC)
  set(LIBC libc.so.6)
endif()
set(expected_needed ${LIBC})
set(expected_soname libwraplog.so.1)

function(run_readelf out)
  execute_process(COMMAND ${READELF} -W ${ARGN} ${LIB}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} ${ARGN} ${LIB} failed (${rc})")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

set(failures "")

# Symbol table lines: Num: Value Size Type Bind Vis Ndx Name
run_readelf(symbols --dyn-syms)
set(exports "")
set(canary_from_loader OFF)
foreach(line IN LISTS symbols)
  if(line MATCHES " UND +__stack_chk_guard(@|$)")
    set(canary_from_loader ON)
  endif()
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +[A-Z_]+ +(GLOBAL|WEAK|GNU_UNIQUE) +[A-Z_]+ +([A-Z0-9]+) +([^ ]+)")
    # The node's own name is an absolute symbol that the linker adds
    # (GNU readelf shows it bare, llvm-readelf with its version).
    if(NOT CMAKE_MATCH_2 STREQUAL "UND" AND
       NOT CMAKE_MATCH_3 STREQUAL version_node AND
       NOT CMAKE_MATCH_3 STREQUAL "${version_node}@@${version_node}")
      list(APPEND exports "${CMAKE_MATCH_3}")
    endif()
  endif()
endforeach()
list(SORT exports)
if(NOT exports STREQUAL expected_exports)
  string(APPEND failures "exported symbols are [${exports}], want [${expected_exports}]\n")
endif()

run_readelf(dynamic -d)
set(needed "")
set(soname "")
foreach(line IN LISTS dynamic)
  if(line MATCHES "\\(NEEDED\\) +Shared library: \\[([^]]+)\\]")
    list(APPEND needed "${CMAKE_MATCH_1}")
  elseif(line MATCHES "\\(SONAME\\) +Library soname: \\[([^]]+)\\]")
    set(soname "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(canary_from_loader)
  list(FILTER needed EXCLUDE REGEX "^ld-[^/]*\\.so")
endif()
if(LIBC_ONLY AND NOT needed STREQUAL expected_needed)
  string(APPEND failures "needed libraries are [${needed}], want [${expected_needed}] alone\n")
endif()
if(NOT soname STREQUAL expected_soname)
  string(APPEND failures "SONAME is [${soname}], want [${expected_soname}]\n")
endif()

get_filename_component(dir ${LIB} DIRECTORY)
get_filename_component(real ${LIB} REALPATH)
foreach(link libwraplog.so libwraplog.so.1)
  get_filename_component(target ${dir}/${link} REALPATH)
  if(NOT IS_SYMLINK ${dir}/${link} OR NOT target STREQUAL real)
    string(APPEND failures "${link} is not a link to ${real}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "exports [${exports}], needs [${needed}], soname ${soname}")
