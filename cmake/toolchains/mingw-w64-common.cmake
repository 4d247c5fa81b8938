# SPDX-License-Identifier: MIT
# Shared part of the MinGW-w64 toolchain files: Debian's cross compilers
# (posix-thread variants) for QEB_MINGW_TRIPLET, and Wine as the emulator
# that runs the cross-built test programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QEB_MINGW_PROCESSOR})

set(CMAKE_C_COMPILER ${QEB_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEB_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QEB_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${QEB_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${QEB_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry libgcc, libstdc++ and winpthread, so that they run beside
# the DLL without any MinGW DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# The Wine loader for this architecture, run with a private prefix inside
# the build tree, Wine's own messages off and no Mono or Gecko installer.
# tests/windows/wine.cmake creates the prefix before the first test.
find_program(QEB_WINE NAMES ${QEB_WINE_NAMES} HINTS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
find_program(QEB_WINESERVER NAMES wineserver HINTS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QEB_WINE)
  set(QEB_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env
    WINEPREFIX=${QEB_WINEPREFIX} WINEARCH=${QEB_WINE_ARCH} WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml=
    ${QEB_WINE})
endif()
