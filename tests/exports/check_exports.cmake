# SPDX-License-Identifier: MIT
# Fails unless the module's defined dynamic symbols are exactly Initialize,
# Finalize and GetQEB.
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
if(NOT names STREQUAL "Finalize;GetQEB;Initialize")
  message(FATAL_ERROR "the module exports [${names}], not exactly Finalize;GetQEB;Initialize\n${listing}")
endif()
message(STATUS "exports: ${names}")
