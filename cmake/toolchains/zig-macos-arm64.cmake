# SPDX-License-Identifier: MIT
# macOS on arm64, built by zig: a build check only
# (cmake/toolchains/zig-macos-common.cmake).
#   cmake -S . -B build-macos-arm64 --toolchain cmake/toolchains/zig-macos-arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(QEB_ZIG_TARGET aarch64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos-common.cmake)
