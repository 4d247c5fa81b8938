# SPDX-License-Identifier: MIT
# 64-bit Windows (x86_64) with MinGW-w64; test programs run under wine64.
#   cmake -S . -B build-win64 --toolchain cmake/toolchains/mingw-w64-x86_64.cmake
set(QEB_MINGW_TRIPLET x86_64-w64-mingw32)
set(QEB_MINGW_PROCESSOR AMD64)
set(QEB_WINE_NAMES wine64)
set(QEB_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
