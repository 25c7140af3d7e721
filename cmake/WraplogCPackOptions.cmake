# SPDX-License-Identifier: MIT
# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  if(NOT CPACK_WRAPLOG_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "Debian packages need a build configured with "
                        "-DCMAKE_INSTALL_PREFIX=/usr (this one has ${CPACK_WRAPLOG_INSTALL_PREFIX})")
  endif()
  # Each package has its own summary, the first line of its description:
  # the project's own would be put in front of every one of them.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
