# SPDX-License-Identifier: MIT
# Runs qeb_checked_faults for one fault and compares what the checked module
# wrote to standard error with the lines the program expects (its standard
# output), and the exit status with EXIT: "0", or "abort".
#   cmake -DPROGRAM=... -DMODULE=... -DFAULT=... -DEXIT=0|abort
#         [-DPLUGIN=...] [-DEMULATOR=...] [-DDEBUG_STRINGS=ON] -P run_checked.cmake
# With DEBUG_STRINGS (under Wine), Wine also traces every OutputDebugString
# call to standard error, and those must carry the same lines.
if(DEBUG_STRINGS)
  string(REPLACE "WINEDEBUG=-all" "WINEDEBUG=-all,+debugstr" EMULATOR "${EMULATOR}")
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${FAULT} ${MODULE} ${PLUGIN}
  OUTPUT_VARIABLE expected ERROR_VARIABLE reported RESULT_VARIABLE result TIMEOUT 50)
string(REPLACE "\r" "" expected "${expected}")
string(REPLACE "\r" "" reported "${reported}")
if(DEBUG_STRINGS)
  # A ";" would split CMake's lists: kept out while the traces are taken.
  string(REPLACE ";" "<semicolon>" reported "${reported}")
  # 0024:warn:debugstr:OutputDebugStringA "qeb: ...\n"
  set(trace_pattern "[0-9a-f]+:[a-z]+:debugstr:OutputDebugStringA \"([^\n]*)\\\\n\"\n")
  string(REGEX MATCHALL "${trace_pattern}" traces "${reported}")
  string(REGEX REPLACE "${trace_pattern}" "" reported "${reported}")
  set(debug_strings "")
  foreach(trace IN LISTS traces)
    string(REGEX REPLACE "${trace_pattern}" "\\1\n" line "${trace}")
    string(APPEND debug_strings "${line}")
  endforeach()
  string(REPLACE "<semicolon>" ";" debug_strings "${debug_strings}")
  string(REPLACE "<semicolon>" ";" reported "${reported}")
  if(NOT debug_strings STREQUAL expected)
    message(FATAL_ERROR "${FAULT}: OutputDebugString carried\n${debug_strings}\ninstead of\n${expected}")
  endif()
endif()
# An expected line that starts with "regex " is a regular expression that the
# reported line in its place must match as a whole: for a report whose
# content other threads change while it is made.
set(matched FALSE)
if(expected MATCHES "(^|\n)regex ")
  string(REPLACE ";" "<semicolon>" expected_lines "${expected}")
  string(REPLACE ";" "<semicolon>" reported_lines "${reported}")
  string(REPLACE "\n" ";" expected_lines "${expected_lines}")
  string(REPLACE "\n" ";" reported_lines "${reported_lines}")
  list(LENGTH expected_lines expected_count)
  list(LENGTH reported_lines reported_count)
  if(expected_count EQUAL reported_count)
    set(matched TRUE)
    math(EXPR last "${expected_count} - 1")
    foreach(i RANGE ${last})
      list(GET expected_lines ${i} want)
      list(GET reported_lines ${i} got)
      string(REPLACE "<semicolon>" ";" want "${want}")
      string(REPLACE "<semicolon>" ";" got "${got}")
      if(want MATCHES "^regex (.*)$")
        if(NOT got MATCHES "^${CMAKE_MATCH_1}$")
          set(matched FALSE)
        endif()
      elseif(NOT got STREQUAL want)
        set(matched FALSE)
      endif()
    endforeach()
  endif()
elseif(reported STREQUAL expected)
  set(matched TRUE)
endif()
if(NOT matched)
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
