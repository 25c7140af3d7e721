# Install rules: the header, the shared library with its links, a
# pkg-config file and a CMake package giving wraplog::wraplog.
include(CMakePackageConfigHelpers)

set(WRAPLOG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wraplog)

install(TARGETS wraplog
  EXPORT wraplogTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT wraplogTargets
  NAMESPACE wraplog::
  FILE wraplogTargets.cmake
  DESTINATION ${WRAPLOG_CMAKE_DIR})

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
  DESTINATION ${WRAPLOG_CMAKE_DIR})

# pkg-config paths relative to the file itself, so that an install under
# another prefix (cmake --install --prefix, DESTDIR staging) still works.
file(RELATIVE_PATH WRAPLOG_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" WRAPLOG_PC_UP "${WRAPLOG_PC_UP}")
set(WRAPLOG_PC_PREFIX "\${pcfiledir}/${WRAPLOG_PC_UP}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(WRAPLOG_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
set(WRAPLOG_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(WRAPLOG_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
endif()
set(WRAPLOG_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(WRAPLOG_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/wraplog.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/wraplog.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wraplog.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
