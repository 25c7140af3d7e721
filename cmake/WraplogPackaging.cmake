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

# deb_control_fields(PACKAGE SECTION MULTIARCH DESCRIPTION): PACKAGE's
# section (the source's when it has none), Multi-Arch and description from
# debian/control; the description as CPack takes it, its summary on the
# first line and the long text below, " ." lines made empty.
function(deb_control_fields package out_section out_multiarch out_description)
  file(READ ${deb_source_dir}/control control)
  string(REGEX MATCH "^Source: [^\n]*\n([^\n]+\n)*" source_stanza "${control}")
  if(NOT control MATCHES "\nPackage: ${package}\n(([^\n]+\n)*)")
    message(FATAL_ERROR "debian/control has no package ${package}")
  endif()
  set(stanza "${CMAKE_MATCH_1}")
  set(section "")
  if(stanza MATCHES "(^|\n)Section: ([^\n]+)")
    set(section "${CMAKE_MATCH_2}")
  elseif(source_stanza MATCHES "(^|\n)Section: ([^\n]+)")
    set(section "${CMAKE_MATCH_2}")
  endif()
  set(multiarch "")
  if(stanza MATCHES "(^|\n)Multi-Arch: ([^\n]+)")
    set(multiarch "${CMAKE_MATCH_2}")
  endif()
  if(NOT stanza MATCHES "(^|\n)Description: ([^\n]+)\n(( [^\n]*\n)*)")
    message(FATAL_ERROR "debian/control gives ${package} no description")
  endif()
  set(summary "${CMAKE_MATCH_2}")
  set(body "${CMAKE_MATCH_3}")
  string(REGEX REPLACE "(^|\n) \\.\n" "\\1\n" body "${body}")
  string(REGEX REPLACE "(^|\n) " "\\1" body "${body}")
  string(STRIP "${body}" body)
  set(${out_section} "${section}" PARENT_SCOPE)
  set(${out_multiarch} "${multiarch}" PARENT_SCOPE)
  set(${out_description} "${summary}\n${body}" PARENT_SCOPE)
endfunction()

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
# made (see WraplogMultiArch.cmake); the values are set below.
set(CPACK_WRAPLOG_MULTIARCH_FIELDS "")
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

# Section, Multi-Arch and description of each package come from
# debian/control, as the source package has them.
foreach(component IN LISTS deb_components)
  string(TOUPPER ${component} upper)
  deb_control_fields(${deb_package_${component}} section multiarch description)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${deb_package_${component}})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${description}")
  list(APPEND CPACK_WRAPLOG_MULTIARCH_FIELDS "${deb_package_${component}}=${multiarch}")
endforeach()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "")
# The loader's cache is brought up to date by libc's trigger; shlibs and
# symbols are written above.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
    ${deb_doc}/shlibs ${deb_doc}/symbols)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${deb_package_runtime} (= ${deb_version})")
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps reads the built library for the command (it has no
# package yet, so the dependency on it is given above).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${deb_package_runtime} (= ${deb_version})")

include(CPack)
