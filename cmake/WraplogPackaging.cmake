# SPDX-License-Identifier: MIT
# Debian packages from a plain build, one per install component:
#   cmake -B build/deb -DCMAKE_INSTALL_PREFIX=/usr -DWRAPLOG_BUILD_TESTS=OFF
#   cmake --build build/deb && (cd build/deb && cpack -G DEB)
# makes libwraplog1 (runtime), libwraplog-dev (dev) and wraplog (tool) for
# the build machine's architecture.  debian/ is the source package that
# distributions build (dpkg-buildpackage); when it is there these follow
# it: its changelog, copyright and symbols file, the same Multi-Arch fields
# and Source.  Without it (a release tarball) they are made all the same,
# with the fields below.
# The /usr prefix gives the multiarch library folder (GNUInstallDirs) and
# a command without RPATH; cpack refuses a build with another prefix, and
# a cross build (dpkg-buildpackage -a<arch> makes those).
set(deb_source_dir ${PROJECT_SOURCE_DIR}/debian)
set(WRAPLOG_DEB_MAINTAINER "wraplog maintainers <maintainers@wraplog.invalid>"
    CACHE STRING "Maintainer of the Debian packages (name <address>)")
set(deb_package_runtime libwraplog${WRAPLOG_SOVERSION})
set(deb_package_dev libwraplog-dev)
set(deb_package_tool wraplog)
set(deb_components runtime dev)
if(TARGET wraplog-tool)
  list(APPEND deb_components tool)
endif()
find_program(WRAPLOG_DPKG_PARSECHANGELOG dpkg-parsechangelog)
find_program(WRAPLOG_DPKG_ARCHITECTURE dpkg-architecture)

# debian/ is optional: a release tarball has none.  When it is there, its
# changelog gives the source name, the Debian revision and the date; its
# copyright, symbols file and control fields are used as they are.  Its
# format is read, never enforced: a source of another name or a version
# without a Debian revision still configures.
set(deb_source wraplog)
set(deb_changelog_version "")
set(deb_changelog_revision "")
set(deb_changelog "")
set(deb_date "")
set(deb_epoch "")
if(EXISTS ${deb_source_dir}/changelog)
  file(READ ${deb_source_dir}/changelog deb_changelog)
  if(deb_changelog MATCHES "^([a-z0-9][a-z0-9.+-]*) \\(([^) ]+)\\)")
    set(deb_source ${CMAKE_MATCH_1})
    set(deb_changelog_version ${CMAKE_MATCH_2})
    if(deb_changelog_version MATCHES "-([^-]+)$")
      set(deb_changelog_revision ${CMAKE_MATCH_1})
    endif()
  endif()
  if(WRAPLOG_DPKG_PARSECHANGELOG)
    execute_process(COMMAND ${WRAPLOG_DPKG_PARSECHANGELOG} -l ${deb_source_dir}/changelog -S Date
                    OUTPUT_VARIABLE deb_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${WRAPLOG_DPKG_PARSECHANGELOG} -l ${deb_source_dir}/changelog -S Timestamp
                    OUTPUT_VARIABLE deb_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
# Without a changelog date: SOURCE_DATE_EPOCH when set, else the time of
# VERSION (the commit's time in a release tarball).
if(NOT deb_date MATCHES "[0-9]" OR NOT deb_epoch MATCHES "^[0-9]+$")
  set(date_format "%a, %d %b %Y %H:%M:%S +0000")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP deb_date "${date_format}" UTC)
    string(TIMESTAMP deb_epoch "%s" UTC)
  else()
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/VERSION deb_date "${date_format}" UTC)
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/VERSION deb_epoch "%s" UTC)
  endif()
endif()

# cpack's packages are not the source package's, so their version differs:
# 1.0.0-1~cpack sorts just below 1.0.0-1, and a package built from debian/
# replaces them.  The revision is the changelog's (1 without one).
if(deb_changelog_revision)
  set(deb_default_release "${deb_changelog_revision}~cpack")
else()
  set(deb_default_release "1~cpack")
endif()
set(WRAPLOG_DEB_RELEASE ${deb_default_release} CACHE STRING
    "Debian revision of the cpack packages (default: debian/changelog's revision with ~cpack)")
set(deb_version ${PROJECT_VERSION}-${WRAPLOG_DEB_RELEASE})

# Each package carries a copyright file and a changelog, as Debian wants:
# only in component installs (the packages), never in a plain install.
# The packages' own version gets an entry on top of debian/changelog's,
# dated a second after the entry below it so that the packages stay the
# same from build to build.
set(deb_doc ${CMAKE_CURRENT_BINARY_DIR}/debian)
if(NOT deb_version STREQUAL deb_changelog_version)
  if(deb_changelog_version)
    # One second after the entry below: Debian wants each entry newer.
    math(EXPR deb_epoch "${deb_epoch} + 1")
    set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
    set(ENV{SOURCE_DATE_EPOCH} ${deb_epoch})
    string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    if(saved_epoch STREQUAL "")
      unset(ENV{SOURCE_DATE_EPOCH})
    else()
      set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
    endif()
  endif()
  set(entry "${deb_source} (${deb_version}) unstable; urgency=medium

  * wraplog ${PROJECT_VERSION} built with cpack as Debian revision ${WRAPLOG_DEB_RELEASE}.

 -- ${WRAPLOG_DEB_MAINTAINER}  ${deb_date}
")
  if(deb_changelog)
    string(PREPEND deb_changelog "${entry}\n")
  else()
    set(deb_changelog "${entry}")
  endif()
endif()
file(WRITE ${deb_doc}/changelog.Debian "${deb_changelog}")
if(EXISTS ${deb_source_dir}/copyright)
  set(deb_copyright ${deb_source_dir}/copyright)
else()
  set(deb_copyright ${PROJECT_SOURCE_DIR}/LICENSE)
endif()
find_program(WRAPLOG_GZIP gzip)
if(WRAPLOG_GZIP)
  execute_process(COMMAND ${WRAPLOG_GZIP} -9nf ${deb_doc}/changelog.Debian)
  foreach(component IN LISTS deb_components)
    set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb_package_${component}})
    install(FILES ${deb_copyright} DESTINATION ${docdir} RENAME copyright
            COMPONENT ${component} EXCLUDE_FROM_ALL)
    install(FILES ${deb_doc}/changelog.Debian.gz DESTINATION ${docdir}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()

# The library's symbols file, when debian/ has one, and a shlibs file
# asking for the newest version the symbols name (the project's version
# without them): a host built against a later release with the same ABI
# still runs on the first.
set(deb_shlibs_version ${PROJECT_VERSION})
set(deb_control_extra ${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${deb_doc}/shlibs)
set(deb_symbols ${deb_source_dir}/${deb_package_runtime}.symbols)
if(EXISTS ${deb_symbols})
  set(deb_shlibs_version 0)
  file(STRINGS ${deb_symbols} symbol_lines REGEX "^ [^ ]+ [0-9]")
  foreach(line IN LISTS symbol_lines)
    string(REGEX REPLACE ".* " "" symbol_version "${line}")
    if(symbol_version VERSION_GREATER deb_shlibs_version)
      set(deb_shlibs_version ${symbol_version})
    endif()
  endforeach()
  configure_file(${deb_symbols} ${deb_doc}/symbols COPYONLY)
  list(APPEND deb_control_extra ${deb_doc}/symbols)
endif()
file(WRITE ${deb_doc}/shlibs
     "libwraplog ${WRAPLOG_SOVERSION} ${deb_package_runtime} (>= ${deb_shlibs_version})\n")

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

# Section, Multi-Arch and description of each package, as debian/control
# has them (these when there is no debian/control).
set(deb_section_runtime libs)
set(deb_section_dev libdevel)
set(deb_section_tool utils)
set(deb_multiarch_runtime same)
set(deb_multiarch_dev same)
set(deb_multiarch_tool foreign)
set(deb_description_runtime "size-bounded, self-wrapping text log - shared library
A small library with a plain C interface that keeps a text log on disk
within a size limit, wrapping PATH into PATH.1, PATH.2, ... by itself.")
set(deb_description_dev "size-bounded, self-wrapping text log - development files
The C header, the pkg-config file, the CMake package and the manual
pages of the wraplog library.")
set(deb_description_tool "pipe a program's output into a size-bounded, wrapping log
wraplog writes its standard input, line by line, into a log that wraps
by itself.")

# deb_control_fields(COMPONENT SECTION MULTIARCH DESCRIPTION): the
# package's section (the source's when it has none), Multi-Arch and
# description from debian/control; the description as CPack takes it, its
# summary on the first line and the long text below, " ." lines made empty.
function(deb_control_fields component out_section out_multiarch out_description)
  set(${out_section} "${deb_section_${component}}" PARENT_SCOPE)
  set(${out_multiarch} "${deb_multiarch_${component}}" PARENT_SCOPE)
  set(${out_description} "${deb_description_${component}}" PARENT_SCOPE)
  set(package ${deb_package_${component}})
  if(NOT EXISTS ${deb_source_dir}/control)
    return()
  endif()
  file(READ ${deb_source_dir}/control control)
  string(REGEX MATCH "^Source: [^\n]*\n([^\n]+\n)*" source_stanza "${control}")
  if(NOT control MATCHES "\nPackage: ${package}\n(([^\n]+\n)*)")
    message(STATUS "debian/control has no package ${package}: cpack uses its own fields")
    return()
  endif()
  set(stanza "${CMAKE_MATCH_1}")
  if(stanza MATCHES "(^|\n)Section: ([^\n]+)")
    set(${out_section} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  elseif(source_stanza MATCHES "(^|\n)Section: ([^\n]+)")
    set(${out_section} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  endif()
  set(multiarch "")
  if(stanza MATCHES "(^|\n)Multi-Arch: ([^\n]+)")
    set(multiarch "${CMAKE_MATCH_2}")
  endif()
  set(${out_multiarch} "${multiarch}" PARENT_SCOPE)
  if(stanza MATCHES "(^|\n)Description: ([^\n]+)\n(( [^\n]*\n)*)")
    set(summary "${CMAKE_MATCH_2}")
    set(body "${CMAKE_MATCH_3}")
    string(REGEX REPLACE "(^|\n) \\.\n" "\\1\n" body "${body}")
    string(REGEX REPLACE "(^|\n) " "\\1" body "${body}")
    string(STRIP "${body}" body)
    set(${out_description} "${summary}\n${body}" PARENT_SCOPE)
  endif()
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
set(CPACK_DEBIAN_PACKAGE_SOURCE ${deb_source})
if(deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
endif()

# Section, Multi-Arch and description of each package come from
# debian/control, as the source package has them.
foreach(component IN LISTS deb_components)
  string(TOUPPER ${component} upper)
  deb_control_fields(${component} section multiarch description)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${deb_package_${component}})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${description}")
  list(APPEND CPACK_WRAPLOG_MULTIARCH_FIELDS "${deb_package_${component}}=${multiarch}")
endforeach()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "")
# The loader's cache is brought up to date by libc's trigger; shlibs and
# symbols are written above.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${deb_control_extra})
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${deb_package_runtime} (= ${deb_version})")
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps reads the built library for the command (it has no
# package yet, so the dependency on it is given above).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${deb_package_runtime} (= ${deb_version})")

include(CPack)
