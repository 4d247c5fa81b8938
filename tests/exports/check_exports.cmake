# SPDX-License-Identifier: MIT
# Fails unless the library's defined dynamic symbols are exactly EXPECTED
# (a list, or names separated by commas; by default the module's
# Initialize, Finalize and GetQEB).
if(NOT DEFINED EXPECTED)
  set(EXPECTED Finalize GetQEB Initialize)
endif()
string(REPLACE "," ";" EXPECTED "${EXPECTED}") # commas, from a command line
list(SORT EXPECTED)
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
    list(APPEND names ${CMAKE_MATCH_2})
  endif()
endforeach()
list(SORT names)
if(NOT names STREQUAL EXPECTED)
  message(FATAL_ERROR "${MODULE} exports [${names}], not exactly ${EXPECTED}\n${listing}")
endif()
message(STATUS "exports: ${names}")
