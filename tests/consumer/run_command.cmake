# SPDX-License-Identifier: MIT
# run(COMMAND...): runs a command from a -P script and stops the script with
# the command line and its result when it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()
