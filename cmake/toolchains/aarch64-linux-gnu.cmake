# SPDX-License-Identifier: MIT
# 64-bit Arm Linux (aarch64) with Debian's cross compiler
# (g++-aarch64-linux-gnu); test programs run under qemu-user, given the
# cross C library's root with -L, so that no binfmt registration is needed.
#   cmake -S . -B build-arm64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(QEB_AARCH64_ROOT /usr/aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH ${QEB_AARCH64_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEB_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static NO_CMAKE_FIND_ROOT_PATH)
if(QEB_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEB_QEMU_AARCH64} -L ${QEB_AARCH64_ROOT})
endif()
