# SPDX-License-Identifier: MIT
# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# makes the debug-symbols package as Debian's own are, which CPack's is not
# quite. CPack writes the package's md5sums with the paths of its staging
# directory, gives the .debug file the executable bit, and leaves out the
# documentation directory. Here the package is unpacked and built again with
# md5sums of its own paths, the .debug file as plain data, and
# usr/share/doc/<package>-dbgsym a link to the library package's directory
# (the copyright and changelog), which it depends on at the same version;
# a library package of Multi-Arch: same gets a debug-symbols package of the
# same, as Debian's tools make it.
find_program(QEB_DPKG_DEB dpkg-deb REQUIRED)
find_program(QEB_MD5SUM md5sum REQUIRED)

function(qeb_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed: ${error}")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "/([^/_]+)-dbgsym_[^/]+\\.ddeb$")
    continue()
  endif()
  set(owner ${CMAKE_MATCH_1})
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  qeb_run(${QEB_DPKG_DEB} --raw-extract ${package} ${tree})

  file(GLOB_RECURSE debug_files RELATIVE ${tree} ${tree}/usr/lib/debug/*)
  foreach(file IN LISTS debug_files)
    file(CHMOD ${tree}/${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${owner} ${tree}/usr/share/doc/${owner}-dbgsym SYMBOLIC)

  execute_process(COMMAND ${QEB_MD5SUM} ${debug_files} WORKING_DIRECTORY ${tree}
    OUTPUT_VARIABLE md5sums RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT debug_files)
    message(FATAL_ERROR "no md5sums for the debug files of ${package}: ${debug_files}")
  endif()
  file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}")

  foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(deb MATCHES "/${owner}_[^/]+\\.deb$")
      execute_process(COMMAND ${QEB_DPKG_DEB} --field ${deb} Multi-Arch
        OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR "cannot read the control fields of ${deb}")
      endif()
      file(READ ${tree}/DEBIAN/control control)
      if(multiarch AND NOT control MATCHES "(^|\n)Multi-Arch:")
        string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*)" "\\1\\2\nMulti-Arch: ${multiarch}" control "${control}")
        file(WRITE ${tree}/DEBIAN/control "${control}")
      endif()
    endif()
  endforeach()

  file(REMOVE ${package})
  qeb_run(${QEB_DPKG_DEB} --root-owner-group -Zxz --build ${tree} ${package})
  file(REMOVE_RECURSE ${tree})
endforeach()
