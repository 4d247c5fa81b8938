# SPDX-License-Identifier: MIT
# Installs the built project into a scratch prefix, then builds and runs
# hosts against it as a user would: the consumer project (a C host linking
# qeb::qeb, a C++ host loading qeb_MODULE with qeb::headers) through
# find_package, and the C host once more through pkg-config alone. For a
# cross build the hosts are cross-built with TOOLCHAIN and run under
# EMULATOR (Wine, qemu-user).
#
#   BUILD_DIR, SCRATCH, CONSUMER_SOURCE, GENERATOR, C_COMPILER, CXX_COMPILER
#   SANITIZE_FLAGS                     the module's sanitizer flags, if any
#   TOOLCHAIN, EMULATOR, EXE_SUFFIX    for a cross build
#   WINDOWS                            true for a Windows build
#   ZIP=ON                             use the tree in the zip that CPack makes
#                                      (Windows) instead of cmake --install
include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

file(REMOVE_RECURSE ${SCRATCH})
if(ZIP)
  run(${CMAKE_CPACK_COMMAND} -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${SCRATCH}/package)
  file(GLOB zip ${SCRATCH}/package/*.zip)
  file(MAKE_DIRECTORY ${SCRATCH}/unpacked)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${SCRATCH}/unpacked
    RESULT_VARIABLE result)
  file(GLOB prefix ${SCRATCH}/unpacked/*)
  if(NOT result EQUAL 0 OR NOT IS_DIRECTORY "${prefix}")
    message(FATAL_ERROR "no folder unpacked from '${zip}'")
  endif()
else()
  set(prefix ${SCRATCH}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --strip)

  # Every installed file belongs to one of the two components the packages
  # are made of: installed component by component, the tree is the same.
  foreach(component runtime development)
    run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${SCRATCH}/by-component --component ${component})
  endforeach()
  file(GLOB_RECURSE whole RELATIVE ${prefix} ${prefix}/*)
  file(GLOB_RECURSE by_component RELATIVE ${SCRATCH}/by-component ${SCRATCH}/by-component/*)
  # gdb's auto-load directory repeats the library's full path, prefix included.
  string(REPLACE "share/gdb/auto-load${prefix}/" "share/gdb/auto-load<prefix>/" whole "${whole}")
  string(REPLACE "share/gdb/auto-load${SCRATCH}/by-component/" "share/gdb/auto-load<prefix>/"
    by_component "${by_component}")
  list(SORT whole)
  list(SORT by_component)
  if(NOT whole STREQUAL by_component)
    message(FATAL_ERROR "installed files outside the runtime and development components:\n"
                        "all: ${whole}\nby component: ${by_component}")
  endif()
endif()

if(TOOLCHAIN)
  # The cross toolchain searches only under its own root, so the package is
  # named by its directory. CMake links every Windows program with uuid
  # (among other system libraries) unless a project says otherwise; here
  # the hosts get only what the package hands on.
  file(GLOB_RECURSE config_files ${prefix}/qebConfig.cmake)
  get_filename_component(qeb_dir "${config_files}" DIRECTORY)
  set(find_args --toolchain ${TOOLCHAIN} -Dqeb_DIR=${qeb_dir}
    -DCMAKE_C_STANDARD_LIBRARIES= -DCMAKE_CXX_STANDARD_LIBRARIES=)
  set(exe "${EXE_SUFFIX}")
else()
  set(find_args -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
  set(exe "")
endif()

# A module built with a sanitizer needs its runtime in the hosts too.
if(SANITIZE_FLAGS)
  string(JOIN " " sanitize_flags ${SANITIZE_FLAGS})
  list(APPEND find_args "-DCMAKE_C_FLAGS=${sanitize_flags}" "-DCMAKE_CXX_FLAGS=${sanitize_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}")
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${SCRATCH}/build -G ${GENERATOR} ${find_args})
run(${CMAKE_COMMAND} --build ${SCRATCH}/build)
run(${EMULATOR} ${SCRATCH}/build/consumer${exe})
run(${EMULATOR} ${SCRATCH}/build/consumer_cxx${exe})

# pkg-config, with only the scratch prefix to search.
file(GLOB_RECURSE pc_files ${prefix}/*/qeb.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs qeb
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find qeb in ${pc_dir}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
# The module's path, as a host that loads it by name takes it, is the
# installed file; the headers' package, a plugin's, never links the module.
execute_process(COMMAND pkg-config --variable=module qeb
  OUTPUT_VARIABLE pc_module OUTPUT_STRIP_TRAILING_WHITESPACE)
# The file a host loads: the SONAME link or the DLL, never the link for -lqeb.
if(NOT EXISTS "${pc_module}" OR IS_DIRECTORY "${pc_module}"
   OR NOT pc_module MATCHES "/(libqeb\\.so\\.[0-9]+|qeb\\.dll)$")
  message(FATAL_ERROR "pkg-config --variable=module qeb gives '${pc_module}', not the module a host loads")
endif()
execute_process(COMMAND pkg-config --cflags --libs qeb-headers
  OUTPUT_VARIABLE headers_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR headers_flags MATCHES "-lqeb" OR NOT headers_flags MATCHES "-I")
  message(FATAL_ERROR "pkg-config --cflags --libs qeb-headers gives '${headers_flags}'")
endif()
if(WINDOWS AND NOT headers_flags MATCHES "-luuid")
  message(FATAL_ERROR "pkg-config --libs qeb-headers gives '${headers_flags}', without -luuid")
endif()
set(pc_host ${SCRATCH}/pkg-config/consumer${exe})
file(MAKE_DIRECTORY ${SCRATCH}/pkg-config)
if(WINDOWS)
  # Beside the host, where Windows looks for a linked DLL first.
  file(GLOB dll ${prefix}/bin/qeb.dll)
  file(COPY ${dll} DESTINATION ${SCRATCH}/pkg-config)
  run(${C_COMPILER} ${CONSUMER_SOURCE}/consumer.c -o ${pc_host} ${flags})
else()
  # A private prefix is not on the loader's path: the host carries it as
  # its rpath, as docs/install.md shows.
  execute_process(COMMAND pkg-config --variable=libdir qeb
    OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
  run(${C_COMPILER} ${SANITIZE_FLAGS} ${CONSUMER_SOURCE}/consumer.c -o ${pc_host} ${flags} -Wl,-rpath,${libdir})
endif()
run(${EMULATOR} ${pc_host})
