# SPDX-License-Identifier: MIT
# Installation, in two components:
#   runtime      the shared library (libqeb.so.1 or qeb.dll), its gdb
#                extension on Linux with the debuggers' shared walker, and
#                the license
#   development  the headers, the link library (libqeb.so or qeb.dll.a),
#                the CMake package (qeb::qeb, qeb::headers), qeb.pc,
#                qeb-headers.pc and, but on Windows, the man pages and
#                lldb's `qeb`
# Included by the top-level CMakeLists.txt when QEB_INSTALL is on.
include(CMakePackageConfigHelpers)

option(QEB_DEBIAN_LAYOUT "Install as the Debian packages want it (scripts/dev.sh packages)" OFF)

if(QEB_DEBIAN_LAYOUT)
  # Debian installs a shared library without the executable bit.
  set(QEB_LIBRARY_PERMISSIONS PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
else()
  set(QEB_LIBRARY_PERMISSIONS)
endif()

install(TARGETS qeb qeb_headers EXPORT qebTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development ${QEB_LIBRARY_PERMISSIONS}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

# The gdb extension (tools/gdb/qeb.py) where gdb's auto-load looks for the
# library's: share/gdb/auto-load, then the library's directory, then the
# library's real file name with -gdb.py appended. The prefix is read at
# install time, so that an install under another prefix (cmake --install
# --prefix, the Debian packages) puts the script where it belongs.
if(QEB_GDB_SCRIPT)
  install(FILES ${QEB_GDB_SCRIPT}
    DESTINATION "${CMAKE_INSTALL_DATADIR}/gdb/auto-load/\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}"
    RENAME ${QEB_GDB_SCRIPT_NAME}
    COMPONENT runtime)
endif()

# What both debuggers' commands share, beside the gdb extension in the
# runtime component (gdb's auto-load needs it with the library), and lldb's
# `qeb` (tools/lldb/qeb.py) in the development component; each finds the
# walker in share/qeb/debugger.
if(QEB_WALKER)
  install(FILES ${QEB_WALKER} DESTINATION ${CMAKE_INSTALL_DATADIR}/qeb/debugger COMPONENT runtime)
  install(FILES ${QEB_LLDB_SCRIPT} DESTINATION ${CMAKE_INSTALL_DATADIR}/qeb/lldb COMPONENT development)
endif()

# The installed module's path as a host loads it by name: the SONAME link
# on Linux, the DLL on Windows. qebConfig.cmake sets qeb_MODULE to it.
if(WIN32)
  set(QEB_MODULE_INSTALL_PATH ${CMAKE_INSTALL_BINDIR}/qeb.dll)
elseif(APPLE)
  set(QEB_MODULE_INSTALL_PATH ${CMAKE_INSTALL_LIBDIR}/libqeb.${PROJECT_VERSION_MAJOR}.dylib)
else()
  set(QEB_MODULE_INSTALL_PATH ${CMAKE_INSTALL_LIBDIR}/libqeb.so.${PROJECT_VERSION_MAJOR})
endif()

set(QEB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qeb)
install(EXPORT qebTargets NAMESPACE qeb:: DESTINATION ${QEB_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/qebConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qebConfig.cmake INSTALL_DESTINATION ${QEB_CMAKE_DIR}
  PATH_VARS QEB_MODULE_INSTALL_PATH)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qebConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qebConfig.cmake ${PROJECT_BINARY_DIR}/qebConfigVersion.cmake
  DESTINATION ${QEB_CMAKE_DIR} COMPONENT development)

# qeb.pc. With relative install directories (the usual case) the prefix is
# found from where qeb.pc lies, so that the installed tree can be moved or
# installed under another prefix (cmake --install --prefix); a directory
# given as an absolute path is written as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QEB_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QEB_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH QEB_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" QEB_PC_TO_PREFIX "${QEB_PC_TO_PREFIX}")
  set(QEB_PC_PREFIX "\${pcfiledir}/${QEB_PC_TO_PREFIX}")
  set(QEB_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QEB_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QEB_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(QEB_PC_BINDIR "${CMAKE_INSTALL_BINDIR}")
else()
  set(QEB_PC_BINDIR "\${prefix}/${CMAKE_INSTALL_BINDIR}")
endif()
# The variable module: the installed module's path as a host loads it, as
# qeb_MODULE gives it in CMake.
get_filename_component(QEB_MODULE_NAME ${QEB_MODULE_INSTALL_PATH} NAME)
if(WIN32)
  set(QEB_PC_MODULE "\${bindir}/${QEB_MODULE_NAME}")
else()
  set(QEB_PC_MODULE "\${libdir}/${QEB_MODULE_NAME}")
endif()
# Two files, as the CMake package has two targets:
#   qeb.pc          qeb::qeb, for a host that links the module (-lqeb)
#   qeb-headers.pc  qeb::headers, for a plugin and for a host that loads
#                   the module by path: never -lqeb
# On Windows the header takes IID_IUnknown from the platform, which defines
# it in the static uuid library; on Linux a host that loads the module by
# path needs the dl library.
if(WIN32)
  set(QEB_PC_LIBS "-lqeb -luuid")
  set(QEB_PC_HEADERS_LIBS "-luuid")
elseif(CMAKE_DL_LIBS)
  set(QEB_PC_LIBS "-lqeb")
  set(QEB_PC_HEADERS_LIBS "-l${CMAKE_DL_LIBS}")
else()
  set(QEB_PC_LIBS "-lqeb")
  set(QEB_PC_HEADERS_LIBS "")
endif()
configure_file(cmake/qeb.pc.in ${PROJECT_BINARY_DIR}/qeb.pc @ONLY)
configure_file(cmake/qeb-headers.pc.in ${PROJECT_BINARY_DIR}/qeb-headers.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qeb.pc ${PROJECT_BINARY_DIR}/qeb-headers.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The license, and for the Debian packages each package's copyright and
# changelog where Debian wants them (cmake/debian.cmake).
if(QEB_DEBIAN_LAYOUT)
  include(cmake/debian.cmake)
else()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
endif()

# The man pages of the three functions, of IQEB and of IQEBWatch (man/*.3,
# written beside docs/api.md and docs/watching.md), in section 3 of the manual; not in the Windows zips. The
# Debian packages carry them compressed, as Debian wants.
if(NOT WIN32)
  file(GLOB QEB_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.3)
  if(QEB_DEBIAN_LAYOUT)
    set(QEB_INSTALLED_MAN_PAGES)
    foreach(page ${QEB_MAN_PAGES})
      get_filename_component(name ${page} NAME)
      set(copy ${PROJECT_BINARY_DIR}/man/${name})
      # -n leaves out the name and time stamp, so the package is the same on
      # every build.
      add_custom_command(OUTPUT ${copy}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${page} ${copy}
        COMMAND ${QEB_GZIP} -9nf ${copy}
        DEPENDS ${page} VERBATIM)
      list(APPEND QEB_INSTALLED_MAN_PAGES ${copy}.gz)
    endforeach()
    add_custom_target(qeb_man_pages ALL DEPENDS ${QEB_INSTALLED_MAN_PAGES})
  else()
    set(QEB_INSTALLED_MAN_PAGES ${QEB_MAN_PAGES})
  endif()
  install(FILES ${QEB_INSTALLED_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endif()
