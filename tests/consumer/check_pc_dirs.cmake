# SPDX-License-Identifier: MIT
# qeb.pc names the right directories when the install directories are given
# as absolute paths (as some distributions' build helpers give them):
# configures qeb into SCRATCH with such paths and asks pkg-config.
#   SOURCE_DIR, SCRATCH, GENERATOR
set(prefix /opt/qeb-pc-check)
set(libdir /opt/qeb-pc-check/lib64/multi)
set(includedir /usr/include/qeb-pc-check)
file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH} -G ${GENERATOR}
    -DQEB_BUILD_TESTS=OFF -DQEB_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX=${prefix}
    -DCMAKE_INSTALL_LIBDIR=${libdir} -DCMAKE_INSTALL_INCLUDEDIR=${includedir}
  OUTPUT_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring ${SOURCE_DIR} with absolute install directories failed")
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${SCRATCH})
foreach(check "--variable=libdir;${libdir}" "--variable=includedir;${includedir}"
              "--variable=prefix;${prefix}" "--libs;-L${libdir} -lqeb" "--cflags;-I${includedir}")
  list(GET check 0 option)
  list(GET check 1 expected)
  execute_process(COMMAND pkg-config ${option} qeb OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT got STREQUAL expected)
    file(READ ${SCRATCH}/qeb.pc pc)
    message(FATAL_ERROR "pkg-config ${option} qeb gives '${got}', not '${expected}'\n${pc}")
  endif()
endforeach()
message(STATUS "qeb.pc with absolute directories: ${libdir}, ${includedir}")
