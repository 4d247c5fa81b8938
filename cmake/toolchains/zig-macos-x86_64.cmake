# SPDX-License-Identifier: MIT
# macOS on x86_64, built by zig: a build check only
# (cmake/toolchains/zig-macos-common.cmake).
#   cmake -S . -B build-macos-x86_64 --toolchain cmake/toolchains/zig-macos-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QEB_ZIG_TARGET x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos-common.cmake)
