# SPDX-License-Identifier: MIT
# Run by cpack after the Debian packages are made (CPACK_POST_BUILD_SCRIPTS):
# adds each package's Multi-Arch field, for which CPack has no setting, and
# drops the postinst and postrm that do nothing but run ldconfig (libc's
# trigger, which the library's package activates, does that), by
# unpacking each package with dpkg-deb and building it again.
# CPACK_WRAPLOG_MULTIARCH_FIELDS holds PACKAGE=VALUE pairs.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(WRAPLOG_DPKG_DEB dpkg-deb REQUIRED)

# multiarch_of(OUT PACKAGE): the Multi-Arch value for PACKAGE, or empty.
function(multiarch_of out package)
  set(${out} "" PARENT_SCOPE)
  foreach(pair IN LISTS CPACK_WRAPLOG_MULTIARCH_FIELDS)
    if(pair MATCHES "^${package}=(.+)$")
      set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# add_multiarch(DEB): DEB again, its control file with the field.
function(add_multiarch deb)
  execute_process(COMMAND ${WRAPLOG_DPKG_DEB} -f ${deb} Package
                  OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  multiarch_of(value ${package})
  if(NOT value)
    return()
  endif()
  get_filename_component(tree ${deb} DIRECTORY)
  set(tree ${tree}/multiarch-${package})
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${WRAPLOG_DPKG_DEB} -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(STRIP "${control}" control)
  if(NOT control MATCHES "(^|\n)Multi-Arch:")
    file(WRITE ${tree}/DEBIAN/control "${control}\nMulti-Arch: ${value}\n")
  endif()
  foreach(script postinst postrm)
    if(EXISTS ${tree}/DEBIAN/${script})
      file(STRINGS ${tree}/DEBIAN/${script} lines REGEX "[^ \t]")
      list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|fi|\tldconfig)$")
      if(NOT lines)
        file(REMOVE ${tree}/DEBIAN/${script})
      endif()
    endif()
  endforeach()
  execute_process(COMMAND ${WRAPLOG_DPKG_DEB} --root-owner-group -Zxz -b ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
  message(STATUS "${package}: Multi-Arch: ${value}")
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  add_multiarch(${deb})
endforeach()
