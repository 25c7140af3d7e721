# SPDX-License-Identifier: MIT
# Debian packages, one per install component:
#   cmake -B build/deb -DCMAKE_INSTALL_PREFIX=/usr -DWRAPLOG_BUILD_TESTS=OFF
#   cmake --build build/deb && (cd build/deb && cpack -G DEB)
# makes libwraplog1 (runtime), libwraplog-dev (dev) and wraplog (tool).
# The /usr prefix gives the multiarch library folder (GNUInstallDirs) and
# a command without RPATH; cpack refuses a build with another prefix.
set(WRAPLOG_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(WRAPLOG_DEB_MAINTAINER "wraplog maintainers <maintainers@wraplog.invalid>"
    CACHE STRING "Maintainer of the Debian packages (name <address>)")

set(deb_version ${PROJECT_VERSION}-${WRAPLOG_DEB_RELEASE})
set(deb_package_runtime libwraplog${PROJECT_VERSION_MAJOR})
set(deb_package_dev libwraplog-dev)
set(deb_package_tool wraplog)
set(deb_components runtime dev)
if(TARGET wraplog-tool)
  list(APPEND deb_components tool)
endif()

# Each package carries its copyright file and changelog, as Debian wants:
# only in component installs (the packages), never in a plain install.
set(deb_doc ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${deb_doc}/changelog.Debian @ONLY)
find_program(WRAPLOG_GZIP gzip)
if(WRAPLOG_GZIP)
  execute_process(COMMAND ${WRAPLOG_GZIP} -9nf ${deb_doc}/changelog.Debian)
  foreach(component IN LISTS deb_components)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${deb_doc}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb_package_${component}}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in deb_top LIMIT_COUNT 1)
if(NOT deb_top MATCHES "\\(${deb_version}\\)")
  message(WARNING "cmake/debian/changelog.in has no entry for ${deb_version} at its top")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "wraplog developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WRAPLOG_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Staged through DESTDIR, so that wraplog.pc names /usr and not the
# staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${deb_components})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/WraplogCPackOptions.cmake)
set(CPACK_WRAPLOG_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${WRAPLOG_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${WRAPLOG_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${deb_package_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is brought up to date by libc's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "size-bounded, self-wrapping text log - shared library
A small library with a plain C interface that keeps a text log on disk
within a size limit: a host opens a log by path, number of older files
and size, writes printf-style records from any thread, each flushed at
once, and when the file reaches its limit PATH.1, PATH.2, ... shift up
by one and a fresh PATH starts.

This package holds the shared library, which needs libc alone.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${deb_package_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${deb_package_runtime} (= ${deb_version})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "size-bounded, self-wrapping text log - development files
A small library with a plain C interface that keeps a text log on disk
within a size limit, wrapping PATH into PATH.1, PATH.2, ... by itself.

This package holds the C header, the pkg-config file, the CMake package
(find_package(wraplog) gives wraplog::wraplog) and the manual pages of
file_log_init, rlog_file_write and file_log_close.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${deb_package_tool})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps reads the built library for the command (it has no
# package yet, so the dependency on it is given above).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${deb_package_runtime} (= ${deb_version})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "pipe a program's output into a size-bounded, wrapping log
wraplog writes its standard input, line by line, into a log that wraps
by itself: when PATH reaches its size limit, PATH.1, PATH.2, ... shift
up by one and a fresh PATH starts, so any program's output stays
bounded with no log daemon and no logrotate.")

include(CPack)
