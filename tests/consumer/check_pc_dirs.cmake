# SPDX-License-Identifier: MIT
# qeb.pc and qeb-headers.pc name the right directories when the install directories are given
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
# qeb-headers (a plugin, a host that loads the module) never gives -lqeb.
foreach(check "qeb;--variable=libdir;${libdir}" "qeb;--variable=includedir;${includedir}"
              "qeb;--variable=prefix;${prefix}" "qeb;--libs;-L${libdir} -lqeb" "qeb;--cflags;-I${includedir}"
              "qeb;--variable=module;${libdir}/libqeb.so.1"
              "qeb-headers;--cflags;-I${includedir}" "qeb-headers;--libs;-ldl")
  list(GET check 0 package)
  list(GET check 1 option)
  list(GET check 2 expected)
  execute_process(COMMAND pkg-config ${option} ${package} OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT got STREQUAL expected)
    file(READ ${SCRATCH}/${package}.pc pc)
    message(FATAL_ERROR "pkg-config ${option} ${package} gives '${got}', not '${expected}'\n${pc}")
  endif()
endforeach()
message(STATUS "qeb.pc with absolute directories: ${libdir}, ${includedir}")
