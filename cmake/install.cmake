# Installation: the library, the header, a CMake package giving qeb::qeb,
# and qeb.pc for pkg-config.
include(CMakePackageConfigHelpers)

install(TARGETS qeb EXPORT qebTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(QEB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qeb)
install(EXPORT qebTargets NAMESPACE qeb:: DESTINATION ${QEB_CMAKE_DIR})
configure_package_config_file(cmake/qebConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qebConfig.cmake INSTALL_DESTINATION ${QEB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qebConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qebConfig.cmake ${PROJECT_BINARY_DIR}/qebConfigVersion.cmake
  DESTINATION ${QEB_CMAKE_DIR})

# The prefix is found from where qeb.pc lies, so that the installed tree can
# be moved or installed under another prefix (cmake --install --prefix).
file(RELATIVE_PATH QEB_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
configure_file(cmake/qeb.pc.in ${PROJECT_BINARY_DIR}/qeb.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qeb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
