# SPDX-License-Identifier: MIT
# Fails unless the library's defined dynamic symbols are exactly EXPECTED
# (a list, or names separated by commas; by default the module's
# Initialize, Finalize and GetQEB). PLUGIN=ON: see below.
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
set(not_its_own)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
    set(kind ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    # PLUGIN: a library built with hidden visibility and no version script
    # also shows symbols that are not its own: the linker's section bounds,
    # and weak instances of the standard library's templates and of type
    # information (the standard library's headers, and the sanitizers' type
    # checks, give them default visibility).
    if(PLUGIN AND (name MATCHES "^(__bss_start|_edata|_end)$" OR
                   (kind MATCHES "^[WVu]$" AND name MATCHES "^_Z(NK?St|St|TI|TS)")))
      list(APPEND not_its_own ${name})
    else()
      list(APPEND names ${name})
    endif()
  endif()
endforeach()
list(SORT names)
if(NOT names STREQUAL EXPECTED)
  message(FATAL_ERROR "${MODULE} exports [${names}], not exactly ${EXPECTED}\n${listing}")
endif()
message(STATUS "exports: ${names}; not its own: [${not_its_own}]")
