# SPDX-License-Identifier: MIT
# Shared part of the macOS toolchain files: zig builds for macOS
# (cmake/toolchains/zig-common.cmake), with its own copy of the system's
# headers and libraries, for a build check on Linux; nothing built here can
# run here. llvm-nm (Debian's llvm) reads the Mach-O files.
set(CMAKE_SYSTEM_NAME Darwin)
include(${CMAKE_CURRENT_LIST_DIR}/zig-common.cmake)
find_program(CMAKE_NM NAMES llvm-nm llvm-nm-14 NO_CMAKE_FIND_ROOT_PATH)
find_program(QEB_OBJDUMP NAMES llvm-objdump llvm-objdump-14 NO_CMAKE_FIND_ROOT_PATH)
# zig's Mach-O linker refuses ld64's -exported_symbols_list, and exports the
# public symbols of the C++ runtime it links in (CMakeLists.txt,
# tests/exports/check_exports.cmake).
set(QEB_LINKER_LACKS_EXPORT_LIST ON)
# CMake's own settings for macOS would look for an SDK with xcrun.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
