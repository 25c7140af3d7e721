# SPDX-License-Identifier: MIT
# Debian packages from a plain build, one per install component:
#   cmake -B build/deb -DCMAKE_INSTALL_PREFIX=/usr -DWRAPLOG_BUILD_TESTS=OFF
#   cmake --build build/deb && (cd build/deb && cpack -G DEB)
# makes libwraplog1 (runtime), libwraplog-dev (dev) and wraplog (tool) for
# the build machine's architecture.  debian/ is the source package that
# distributions build (dpkg-buildpackage); these follow it: its changelog,
# copyright and symbols file, the same Multi-Arch fields and Source.
# The /usr prefix gives the multiarch library folder (GNUInstallDirs) and
# a command without RPATH; cpack refuses a build with another prefix, and
# a cross build (dpkg-buildpackage -a<arch> makes those).
set(deb_source_dir ${PROJECT_SOURCE_DIR}/debian)
set(WRAPLOG_DEB_MAINTAINER "wraplog maintainers <maintainers@wraplog.invalid>"
    CACHE STRING "Maintainer of the Debian packages (name <address>)")

# The top entry of debian/changelog gives the Debian revision, its date
# and the time stamp of every file in the packages (SOURCE_DATE_EPOCH).
file(STRINGS ${deb_source_dir}/changelog deb_top LIMIT_COUNT 1)
if(NOT deb_top MATCHES "^wraplog \\(([^)-]+)-([^)]+)\\)")
  message(FATAL_ERROR "debian/changelog does not start with a wraplog entry: ${deb_top}")
endif()
set(deb_changelog_upstream ${CMAKE_MATCH_1})
set(deb_changelog_release ${CMAKE_MATCH_2})
if(NOT deb_changelog_upstream STREQUAL PROJECT_VERSION)
  message(WARNING "debian/changelog's top entry is for ${deb_changelog_upstream}, "
                  "the project is ${PROJECT_VERSION}")
endif()
set(WRAPLOG_DEB_RELEASE ${deb_changelog_release} CACHE STRING
    "Debian revision of the packages (default: debian/changelog's top entry)")
set(deb_version ${PROJECT_VERSION}-${WRAPLOG_DEB_RELEASE})
set(deb_package_runtime libwraplog${PROJECT_VERSION_MAJOR})
set(deb_package_dev libwraplog-dev)
set(deb_package_tool wraplog)
set(deb_components runtime dev)
if(TARGET wraplog-tool)
  list(APPEND deb_components tool)
endif()
set(deb_multiarch_runtime same)
set(deb_multiarch_dev same)
set(deb_multiarch_tool foreign)

find_program(WRAPLOG_DPKG_PARSECHANGELOG dpkg-parsechangelog)
find_program(WRAPLOG_DPKG_ARCHITECTURE dpkg-architecture)
set(deb_date "")
set(deb_epoch "")
if(WRAPLOG_DPKG_PARSECHANGELOG)
  execute_process(COMMAND ${WRAPLOG_DPKG_PARSECHANGELOG} -l ${deb_source_dir}/changelog -S Date
                  OUTPUT_VARIABLE deb_date OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${WRAPLOG_DPKG_PARSECHANGELOG} -l ${deb_source_dir}/changelog -S Timestamp
                  OUTPUT_VARIABLE deb_epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# Each package carries the copyright file and the changelog, as Debian
# wants: only in component installs (the packages), never in a plain
# install.  Another revision than the changelog's gets an entry of its own
# on top, dated as the entry below it so that the packages stay the same
# from build to build.
set(deb_doc ${CMAKE_CURRENT_BINARY_DIR}/debian)
file(READ ${deb_source_dir}/changelog deb_changelog)
if(NOT WRAPLOG_DEB_RELEASE STREQUAL deb_changelog_release OR
   NOT PROJECT_VERSION STREQUAL deb_changelog_upstream)
  string(PREPEND deb_changelog "wraplog (${deb_version}) unstable; urgency=medium

  * wraplog ${PROJECT_VERSION} built with cpack as Debian revision ${WRAPLOG_DEB_RELEASE}.

 -- ${WRAPLOG_DEB_MAINTAINER}  ${deb_date}

")
endif()
file(WRITE ${deb_doc}/changelog.Debian "${deb_changelog}")
find_program(WRAPLOG_GZIP gzip)
if(WRAPLOG_GZIP)
  execute_process(COMMAND ${WRAPLOG_GZIP} -9nf ${deb_doc}/changelog.Debian)
  foreach(component IN LISTS deb_components)
    install(FILES ${deb_source_dir}/copyright ${deb_doc}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb_package_${component}}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()

# The library's symbols file, as debian/ has it, and a shlibs file asking
# for the newest version the symbols name: a host built against a later
# release with the same ABI still runs on the first.
set(deb_shlibs_version 0)
file(STRINGS ${deb_source_dir}/${deb_package_runtime}.symbols deb_symbols REGEX "^ [^ ]+ [0-9]")
foreach(line IN LISTS deb_symbols)
  string(REGEX REPLACE ".* " "" symbol_version "${line}")
  if(symbol_version VERSION_GREATER deb_shlibs_version)
    set(deb_shlibs_version ${symbol_version})
  endif()
endforeach()
configure_file(${deb_source_dir}/${deb_package_runtime}.symbols ${deb_doc}/symbols COPYONLY)
file(WRITE ${deb_doc}/shlibs
     "libwraplog ${PROJECT_VERSION_MAJOR} ${deb_package_runtime} (>= ${deb_shlibs_version})\n")

# The architecture of the toolchain in use, as dpkg names it, and the
# library folder dpkg expects for it.
set(deb_arch "")
set(deb_multiarch "")
if(WRAPLOG_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND ${WRAPLOG_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE}
                          -q DEB_HOST_ARCH
                  OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${WRAPLOG_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE}
                          -q DEB_HOST_MULTIARCH
                  OUTPUT_VARIABLE deb_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(deb_build_arch "")
if(WRAPLOG_DPKG_ARCHITECTURE)
  execute_process(COMMAND ${WRAPLOG_DPKG_ARCHITECTURE} -q DEB_BUILD_ARCH
                  OUTPUT_VARIABLE deb_build_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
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
set(CPACK_WRAPLOG_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_WRAPLOG_CROSSCOMPILING ${CMAKE_CROSSCOMPILING})
set(CPACK_WRAPLOG_ARCH "${deb_arch}")
set(CPACK_WRAPLOG_MULTIARCH "${deb_multiarch}")
set(CPACK_WRAPLOG_BUILD_ARCH "${deb_build_arch}")
set(CPACK_WRAPLOG_SOURCE_DATE_EPOCH "${deb_epoch}")
# Multi-Arch, for which CPack has no field, goes in after the packages are
# made (see WraplogMultiArch.cmake).
set(CPACK_WRAPLOG_MULTIARCH_FIELDS "")
foreach(component IN LISTS deb_components)
  list(APPEND CPACK_WRAPLOG_MULTIARCH_FIELDS
       "${deb_package_${component}}=${deb_multiarch_${component}}")
endforeach()
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/WraplogMultiArch.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${WRAPLOG_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${WRAPLOG_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE wraplog)
if(deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${deb_package_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "")
# The loader's cache is brought up to date by libc's trigger; shlibs and
# symbols are written above.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
    ${deb_doc}/shlibs ${deb_doc}/symbols)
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
