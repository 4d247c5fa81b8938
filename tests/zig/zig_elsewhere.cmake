# SPDX-License-Identifier: MIT
# The zig toolchain files with a zig that lies elsewhere, named by
# -DQEB_ZIG=PATH: a small C and C++ project configured and built with a copy
# of cmake/toolchains/ in SCRATCH, where no build-zig/ lies beside it, and
# with zig reached through a link in SCRATCH. CMake's compiler probes read
# the toolchain file again and must find the same zig.
#   SOURCE_DIR, ZIG (the zig the build found), SCRATCH, GENERATOR
file(REMOVE_RECURSE ${SCRATCH})
file(COPY ${SOURCE_DIR}/cmake/toolchains DESTINATION ${SCRATCH})
get_filename_component(zig_dir ${ZIG} DIRECTORY)
file(MAKE_DIRECTORY ${SCRATCH}/elsewhere)
file(CREATE_LINK ${zig_dir} ${SCRATCH}/elsewhere/zig RESULT result SYMBOLIC)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot link ${zig_dir} to ${SCRATCH}/elsewhere/zig: ${result}")
endif()
file(WRITE ${SCRATCH}/project/CMakeLists.txt "cmake_minimum_required(VERSION 3.16)
project(zig_elsewhere LANGUAGES C CXX)
add_executable(probe probe.c)
add_library(probe_cxx OBJECT probe.cpp)
")
file(WRITE ${SCRATCH}/project/probe.c "int main(void) { return 0; }\n")
file(WRITE ${SCRATCH}/project/probe.cpp "int f() { return 0; }\n")

set(zig ${SCRATCH}/elsewhere/zig/zig)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=QEB_ZIG
    ${CMAKE_COMMAND} -S ${SCRATCH}/project -B ${SCRATCH}/build -G ${GENERATOR}
    --toolchain ${SCRATCH}/toolchains/zig-x86_64-linux-musl.cmake -DQEB_ZIG=${zig}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 240)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure with -DQEB_ZIG=${zig} failed (${result}):\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${SCRATCH}/build
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 240)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "build with -DQEB_ZIG=${zig} failed (${result}):\n${output}")
endif()
file(STRINGS ${SCRATCH}/build/CMakeCache.txt cached REGEX "^QEB_ZIG:")
if(NOT cached STREQUAL "QEB_ZIG:FILEPATH=${zig}")
  message(FATAL_ERROR "the build used ${cached}, not ${zig}")
endif()
message(STATUS "configured and built with zig at ${zig}")
