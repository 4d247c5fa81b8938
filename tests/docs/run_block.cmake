# SPDX-License-Identifier: MIT
# Runs PROGRAM, a page's code block built as a program, with MODULE as its
# argument (under EMULATOR, if given), and fails naming the block's page
# and line (WHERE) unless it exits 0.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${MODULE} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${WHERE}: the block built as ${PROGRAM} failed (${result})")
endif()
message(STATUS "${WHERE}: the block ran and exited 0")
