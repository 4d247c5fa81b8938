# SPDX-License-Identifier: MIT
# x86-64 Linux with the musl C library, built by zig
# (cmake/toolchains/zig-common.cmake).
#   cmake -S . -B build-musl --toolchain cmake/toolchains/zig-x86_64-linux-musl.cmake
# zig links a musl program statically unless it links a shared library, and
# a static program cannot dlopen the module: every program is linked with
# the musl C library of Debian's musl package as a shared library, so that it
# is a dynamic program run by musl's loader (/lib/ld-musl-x86_64.so.1, from
# the same package), as on a musl system.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QEB_ZIG_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-common.cmake)

set(QEB_MUSL_LIBC /usr/lib/x86_64-linux-musl/libc.so)
if(NOT EXISTS ${QEB_MUSL_LIBC} OR NOT EXISTS /lib/ld-musl-x86_64.so.1)
  message(FATAL_ERROR "musl's shared C library and loader are missing (Debian package musl)")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT ${QEB_MUSL_LIBC})
