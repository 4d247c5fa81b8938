# SPDX-License-Identifier: MIT
# 32-bit Windows (i686) with MinGW-w64; test programs run under the 32-bit
# Wine (Debian's wine32:i386).
#   cmake -S . -B build-win32 --toolchain cmake/toolchains/mingw-w64-i686.cmake
set(QEB_MINGW_TRIPLET i686-w64-mingw32)
set(QEB_MINGW_PROCESSOR X86)
set(QEB_WINE_NAMES wine)
set(QEB_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
