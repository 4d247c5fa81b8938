# SPDX-License-Identifier: MIT
# Runs qeb_checked_faults for one fault and compares what the checked module
# wrote to standard error with the lines the program expects (its standard
# output), and the exit status with EXIT: "0", or "abort".
#   cmake -DPROGRAM=... -DMODULE=... -DFAULT=... -DEXIT=0|abort [-DEMULATOR=...] -P run_checked.cmake
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${FAULT} ${MODULE}
  OUTPUT_VARIABLE expected ERROR_VARIABLE reported RESULT_VARIABLE result TIMEOUT 50)
string(REPLACE "\r" "" expected "${expected}")
string(REPLACE "\r" "" reported "${reported}")
if(NOT reported STREQUAL expected)
  message(FATAL_ERROR "${FAULT}: the module reported\n${reported}\ninstead of\n${expected}")
endif()
# An abort ends the process by SIGABRT on Linux and with exit code 3 (that
# of the C runtime's abort) on Windows.
if(EXIT STREQUAL "abort")
  if(NOT (result STREQUAL "Subprocess aborted" OR result STREQUAL "3"))
    message(FATAL_ERROR "${FAULT}: ended with '${result}', not by an abort")
  endif()
elseif(NOT result STREQUAL "0")
  message(FATAL_ERROR "${FAULT}: ended with '${result}' instead of 0")
endif()
