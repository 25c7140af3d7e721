# SPDX-License-Identifier: MIT
# Install rules: the header, the library (shared with its links, or
# static with BUILD_SHARED_LIBS=OFF), a
# pkg-config file and a CMake package giving wraplog::wraplog (also
# exported in the build tree).  Each file
# belongs to one component, as the Debian packages split them:
#   runtime  the shared library and its SONAME link (libwraplog1)
#   dev      header, .so link, wraplog.pc, CMake package, section 3 pages
#   tool     the wraplog command and its section 1 page
include(CMakePackageConfigHelpers)

set(WRAPLOG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wraplog)

# A library folder that the loader searches anyway (/usr/lib/<multiarch>)
# needs no RPATH in the installed command, and Debian forbids one there.
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
  set(CMAKE_SKIP_INSTALL_RPATH ON)
endif()

install(TARGETS wraplog
  EXPORT wraplogTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The C++ face is header only: it goes with the C header.
install(FILES ${PROJECT_SOURCE_DIR}/include/wraplog.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT wraplogTargets
  NAMESPACE wraplog::
  FILE wraplogTargets.cmake
  DESTINATION ${WRAPLOG_CMAKE_DIR}
  COMPONENT dev)

# The same targets for the build tree: find_package(wraplog) with
# -Dwraplog_DIR=<build> or -DCMAKE_PREFIX_PATH=<build> takes the library
# where it was built, with the header from the source tree.
export(EXPORT wraplogTargets
  NAMESPACE wraplog::
  FILE ${CMAKE_CURRENT_BINARY_DIR}/wraplogTargets.cmake)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/wraplogConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/wraplogConfig.cmake
  INSTALL_DESTINATION ${WRAPLOG_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/wraplogConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/wraplogConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/wraplogConfigVersion.cmake
  DESTINATION ${WRAPLOG_CMAKE_DIR}
  COMPONENT dev)

# wraplog.pc names the prefix it is installed under as a plain path, so it
# is written at install time: `cmake --install --prefix` gets its own
# prefix, and DESTDIR staging (the packages) keeps the final one.
# A static library's host links the mutex calls itself (pkg-config --static).
set(WRAPLOG_PC_LIBS_PRIVATE "")
if(WRAPLOG_LIBRARY_TYPE STREQUAL "STATIC")
  set(WRAPLOG_PC_LIBS_PRIVATE "-lpthread")
endif()
set(WRAPLOG_PC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/wraplog.pc.in)
set(WRAPLOG_PC_STAGED ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/wraplog.pc)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/wraplog_pc_install.cmake @ONLY CONTENT [[
# Writes wraplog.pc for the prefix being installed to.
set(libdir "@CMAKE_INSTALL_LIBDIR@")
set(pcdir "@CMAKE_INSTALL_LIBDIR@/pkgconfig")
if(NOT IS_ABSOLUTE "${libdir}")
  set(libdir "\${prefix}/@CMAKE_INSTALL_LIBDIR@")
  set(pcdir "${CMAKE_INSTALL_PREFIX}/${pcdir}")
endif()
set(includedir "@CMAKE_INSTALL_INCLUDEDIR@")
if(NOT IS_ABSOLUTE "${includedir}")
  set(includedir "\${prefix}/${includedir}")
endif()
set(WRAPLOG_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(WRAPLOG_PC_LIBDIR "${libdir}")
set(WRAPLOG_PC_INCLUDEDIR "${includedir}")
set(PROJECT_DESCRIPTION "@PROJECT_DESCRIPTION@")
set(PROJECT_VERSION "@PROJECT_VERSION@")
set(WRAPLOG_PC_LIBS_PRIVATE "@WRAPLOG_PC_LIBS_PRIVATE@")
configure_file("@WRAPLOG_PC_TEMPLATE@" "@WRAPLOG_PC_STAGED@" @ONLY)
file(INSTALL DESTINATION "${pcdir}" TYPE FILE FILES "@WRAPLOG_PC_STAGED@")
]])
install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/wraplog_pc_install.cmake COMPONENT dev)
