# SPDX-License-Identifier: MIT
# Builds the consumer project with qeb's sources added as a subdirectory
# (QEB_INSTALL off), runs both hosts, and checks that installing the
# project installs nothing of qeb's; configured once more with QEB_INSTALL
# on, qeb must still leave the parent's CPack configuration alone.
#   QEB_SOURCE_DIR, SCRATCH, CONSUMER_SOURCE, GENERATOR, C_COMPILER,
#   CXX_COMPILER, SANITIZE (QEB_SANITIZE) and SANITIZE_FLAGS
#   TOOLCHAIN, EMULATOR    for a cross build (arm64, musl): the toolchain
#                          file instead of the compilers, the hosts run
#                          under the emulator, if there is one
include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

file(REMOVE_RECURSE ${SCRATCH})
if(TOOLCHAIN)
  set(compilers --toolchain ${TOOLCHAIN})
else()
  set(compilers -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
# Given only when there are any: empty flags would also replace those that
# a toolchain file sets (the musl build's C library).
set(sanitize_args)
if(SANITIZE_FLAGS)
  string(JOIN " " sanitize_flags ${SANITIZE_FLAGS})
  set(sanitize_args "-DCMAKE_C_FLAGS=${sanitize_flags}" "-DCMAKE_CXX_FLAGS=${sanitize_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}")
endif()
# The parent sets no build type; qeb must not set one for it.
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${SCRATCH}/build -G ${GENERATOR}
    -DQEB_SOURCE_DIR=${QEB_SOURCE_DIR} -DCONSUMER_BUILD_TYPE= ${compilers} ${sanitize_args}
    "-DQEB_SANITIZE=${SANITIZE}")
run(${CMAKE_COMMAND} --build ${SCRATCH}/build)
run(${EMULATOR} ${SCRATCH}/build/consumer)
run(${EMULATOR} ${SCRATCH}/build/consumer_cxx)

run(${CMAKE_COMMAND} --install ${SCRATCH}/build --prefix ${SCRATCH}/prefix)
file(GLOB_RECURSE installed ${SCRATCH}/prefix/*)
if(installed)
  message(FATAL_ERROR "with QEB_INSTALL off, installing the parent installed: ${installed}")
endif()

run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${SCRATCH}/build-install -G ${GENERATOR}
    -DQEB_SOURCE_DIR=${QEB_SOURCE_DIR} -DCONSUMER_BUILD_TYPE= -DQEB_INSTALL=ON
    ${compilers} "-DQEB_SANITIZE=${SANITIZE}")
