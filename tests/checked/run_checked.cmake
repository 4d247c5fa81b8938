# SPDX-License-Identifier: MIT
# Runs qeb_checked_faults for one fault and compares what the checked module
# wrote to standard error with the lines the program expects (its standard
# output), and the exit status with EXIT: "0", or "abort".
#   cmake -DPROGRAM=... -DMODULE=... -DFAULT=... -DEXIT=0|abort
#         [-DPLUGIN=...] [-DEMULATOR=...] [-DDEBUG_STRINGS=ON] -P run_checked.cmake
# With DEBUG_STRINGS (under Wine), Wine also traces every OutputDebugString
# call to standard error, and those must carry the same lines.
cmake_minimum_required(VERSION 3.17) # foreach(... IN ZIP_LISTS ...)
if(DEBUG_STRINGS)
  string(REPLACE "WINEDEBUG=-all" "WINEDEBUG=-all,+debugstr" EMULATOR "${EMULATOR}")
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${FAULT} ${MODULE} ${PLUGIN}
  OUTPUT_VARIABLE expected ERROR_VARIABLE reported RESULT_VARIABLE result TIMEOUT 50)
string(REPLACE "\r" "" expected "${expected}")
string(REPLACE "\r" "" reported "${reported}")
# qemu-user's own line for a program that aborts.
string(REGEX REPLACE "qemu: uncaught target signal [^\n]*\n" "" reported "${reported}")
if(DEBUG_STRINGS)
  # A ";" would split CMake's lists: kept out while the traces are taken.
  string(REPLACE ";" "<semicolon>" reported "${reported}")
  # 0024:warn:debugstr:OutputDebugStringA "qeb: ...\n", with each "\" as "\\";
  # or, for a long line, only its start and then "...
  set(trace_pattern "[0-9a-f]+:[a-z]+:debugstr:OutputDebugStringA \"([^\n]*)(\\\\n\"|\"\\.\\.\\.)\n")
  string(REGEX MATCHALL "${trace_pattern}" traces "${reported}")
  string(REGEX REPLACE "${trace_pattern}" "" reported "${reported}")
  string(REPLACE "<semicolon>" ";" reported "${reported}")
  string(REPLACE ";" "<semicolon>" wanted "${expected}")
  string(REGEX REPLACE "\n$" "" wanted "${wanted}")
  string(REPLACE "\n" ";" wanted "${wanted}")
  list(LENGTH traces trace_count)
  list(LENGTH wanted wanted_count)
  set(carried TRUE)
  if(NOT trace_count EQUAL wanted_count)
    set(carried FALSE)
  elseif(trace_count GREATER 0)
    math(EXPR last "${trace_count} - 1")
    foreach(i RANGE ${last})
      list(GET traces ${i} trace)
      list(GET wanted ${i} want)
      string(REGEX REPLACE "${trace_pattern}" "\\1" line "${trace}")
      string(REGEX REPLACE "${trace_pattern}" "\\2" ending "${trace}")
      string(REPLACE "\\\\" "\\" line "${line}")
      string(LENGTH "${line}" length)
      string(SUBSTRING "${want}" 0 ${length} start)
      if(NOT (line STREQUAL want OR (ending MATCHES "\\.\\.\\." AND line STREQUAL start)))
        set(carried FALSE)
      endif()
    endforeach()
  endif()
  if(NOT carried)
    string(REPLACE "<semicolon>" ";" traces "${traces}")
    message(FATAL_ERROR "${FAULT}: OutputDebugString carried\n${traces}\ninstead of\n${expected}")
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
    # Side by side in one pass (ZIP_LISTS: CMake 3.17): list(GET) in a loop
    # reads each list from its start for every line, minutes for a fault
    # that reports a thousand lines on a slow machine.
    foreach(want got IN ZIP_LISTS expected_lines reported_lines)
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
