# SPDX-License-Identifier: MIT
# The test suite cross-built for Windows: GoogleTest from the sources that
# Debian's googletest package ships, and the test programs run under Wine
# (the toolchain's CMAKE_CROSSCOMPILING_EMULATOR, with the build tree's own
# prefix). Included by tests/CMakeLists.txt.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "no Wine loader to run the Windows tests (Debian packages wine64, wine32:i386)")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../gtest_from_source.cmake)

# The prefix is made once, before any program runs in it (the first start of
# Wine is slow); every Windows test requires this fixture.
#
# Its server lives from before the first program to after the last. Debian's
# Wine starts a server with no persistence (-p0): it leaves as soon as its
# last program ends, and a program that starts just then meets it on its way
# out and fails at once ("wine client error:0: recvmsg: Connection reset by
# peer"), as tests run side by side on a loaded machine do now and then.
if(QEB_WINESERVER)
  add_test(NAME wine_prefix COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine_server.sh start
    ${QEB_WINEPREFIX} ${QEB_WINESERVER} ${QEB_WINE_ARCH} ${CMAKE_CROSSCOMPILING_EMULATOR})
  add_test(NAME wine_server_stop COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine_server.sh stop
    ${QEB_WINEPREFIX} ${QEB_WINESERVER})
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
else()
  add_test(NAME wine_prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot.exe --init)
endif()
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)

# Tests listed from the sources rather than by running the program at build
# time, which would start Wine before its prefix exists.
function(qeb_add_gtests target)
  gtest_add_tests(TARGET ${target} TEST_LIST tests)
  # Each case is a program of its own under Wine: twice the time.
  math(EXPR timeout "2 * ${QEB_TEST_TIMEOUT}")
  set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${timeout})
endfunction()
