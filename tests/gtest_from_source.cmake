# SPDX-License-Identifier: MIT
# GoogleTest built from the sources that Debian's googletest package ships,
# with this build's compiler and standard library: for the Windows builds,
# and for a build against another standard library than the one Debian's
# libgtest is built with (libstdc++). Defines GTest::gtest and
# GTest::gtest_main, as find_package(GTest) does.
# QEB_GTEST_SOURCE: set by the top-level CMakeLists.txt.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${QEB_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
