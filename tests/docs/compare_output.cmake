# SPDX-License-Identifier: MIT
# Runs PROGRAM with MODULE as its argument (under EMULATOR, if given) and
# fails unless what it prints on standard output equals the file EXPECTED,
# line for line: the block at WHERE (page:line) of a page.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${MODULE}
  OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${WHERE}: ${PROGRAM} failed (${result}):\n${output}")
endif()
file(READ ${EXPECTED} expected)
string(REPLACE "\r\n" "\n" output "${output}")
if(NOT output STREQUAL expected)
  # CMake's messages fold runs of spaces, so the difference is shown by diff.
  set(actual ${EXPECTED}.actual)
  file(WRITE ${actual} "${output}")
  find_program(DIFF diff)
  if(DIFF)
    execute_process(COMMAND ${DIFF} -u --label ${WHERE} --label program ${EXPECTED} ${actual})
  endif()
  message(FATAL_ERROR "${WHERE}: ${PROGRAM} does not print what the block shows (${EXPECTED}, ${actual})")
endif()
message(STATUS "${PROGRAM} prints what the block at ${WHERE} shows")
