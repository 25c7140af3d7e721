# SPDX-License-Identifier: MIT
# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  if(NOT CPACK_WRAPLOG_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "Debian packages need a build configured with "
                        "-DCMAKE_INSTALL_PREFIX=/usr (this one has ${CPACK_WRAPLOG_INSTALL_PREFIX})")
  endif()
  # cpack labels and resolves the packages for the machine it runs on, so
  # a build for another architecture would give wrong packages: those come
  # from the source package.
  if(CPACK_WRAPLOG_CROSSCOMPILING OR
     NOT CPACK_WRAPLOG_ARCH STREQUAL CPACK_WRAPLOG_BUILD_ARCH)
    if(CPACK_WRAPLOG_ARCH)
      set(target "${CPACK_WRAPLOG_ARCH}")
    else()
      set(target "<arch>")
    endif()
    message(FATAL_ERROR "cpack makes Debian packages for this machine's architecture "
                        "(${CPACK_WRAPLOG_BUILD_ARCH}) only, and this is a cross build "
                        "(toolchain for ${target}). Build them from the source package "
                        "instead: dpkg-buildpackage -a${target} -Pnocheck -B (see docs/packaging.md).")
  endif()
  if(CPACK_WRAPLOG_MULTIARCH AND
     NOT CPACK_WRAPLOG_LIBDIR STREQUAL "lib/${CPACK_WRAPLOG_MULTIARCH}")
    message(FATAL_ERROR "Debian packages for ${CPACK_WRAPLOG_ARCH} keep the library in "
                        "/usr/lib/${CPACK_WRAPLOG_MULTIARCH}, and this build has "
                        "CMAKE_INSTALL_LIBDIR=${CPACK_WRAPLOG_LIBDIR}")
  endif()
  # Every file and member of the packages gets the changelog's time, so
  # that two builds of one source give the same packages.
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_WRAPLOG_SOURCE_DATE_EPOCH)
    set(ENV{SOURCE_DATE_EPOCH} "${CPACK_WRAPLOG_SOURCE_DATE_EPOCH}")
  endif()
  # Each package has its own summary, the first line of its description:
  # the project's own would be put in front of every one of them.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
