# SPDX-License-Identifier: MIT
# What the Debian packages need beyond the install tree: each package's
# copyright file (the license) and its changelog, gzip-compressed, in
# share/doc/<package>/. Included by cmake/install.cmake when
# QEB_DEBIAN_LAYOUT is on (scripts/dev.sh packages turns it on).
set(QEB_DEBIAN_REVISION 1 CACHE STRING "The Debian revision of the packages (the part after the dash)")
set(QEB_PACKAGE_MAINTAINER "The qeb authors <qeb@example.org>" CACHE STRING
  "The packages' maintainer, as Name <address>")
set(QEB_DEBIAN_RUNTIME_PACKAGE libqeb${PROJECT_VERSION_MAJOR})
set(QEB_DEBIAN_DEVELOPMENT_PACKAGE libqeb-dev)

find_program(QEB_GZIP gzip)
if(NOT QEB_GZIP)
  message(FATAL_ERROR "QEB_DEBIAN_LAYOUT needs gzip")
endif()
set(QEB_DEBIAN_VERSION ${PROJECT_VERSION}-${QEB_DEBIAN_REVISION})
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
# -n leaves out the name and time stamp, so the package is the same on
# every build; -9 as Debian asks.
execute_process(COMMAND ${QEB_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${PROJECT_BINARY_DIR}/debian/changelog")
endif()

foreach(component runtime development)
  string(TOUPPER ${component} upper)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QEB_DEBIAN_${upper}_PACKAGE})
  install(FILES LICENSE DESTINATION ${doc_dir} RENAME copyright COMPONENT ${component})
  install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${doc_dir}
    COMPONENT ${component})
endforeach()
