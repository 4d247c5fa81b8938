# SPDX-License-Identifier: MIT
# Run by CPack after it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS):
# marks each one "Multi-Arch: same", which CPack's DEB generator cannot
# write itself, so that the packages of two architectures (amd64 and i386
# hosts on one machine) install side by side. Every file they hold lies in
# the architecture's own library directory or is the same for all.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${DPKG_DEB} --raw-extract ${package} ${tree} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot unpack ${package}")
  endif()
  file(READ ${tree}/DEBIAN/control control)
  if(NOT control MATCHES "(^|\n)Multi-Arch:")
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*)" "\\1\\2\nMulti-Arch: same" control "${control}")
    if(NOT control MATCHES "\nMulti-Arch: same")
      message(FATAL_ERROR "no Architecture field in the control file of ${package}")
    endif()
    file(WRITE ${tree}/DEBIAN/control "${control}")
  endif()
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build ${tree} ${package}
    RESULT_VARIABLE result OUTPUT_QUIET)
  file(REMOVE_RECURSE ${tree})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot pack ${package} again")
  endif()
endforeach()
