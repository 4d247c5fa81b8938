# SPDX-License-Identifier: MIT
# Checks qeb.dll's tables as objdump -p prints them.
#   CHECK=exports  the export table holds exactly Initialize, Finalize and
#                  GetQEB, undecorated (no leading underscore, no @n), under
#                  the DLL name qeb.dll; or, for another DLL, exactly the
#                  names EXPECTED (a list, or separated by commas) under the name DLL_NAME.
#   CHECK=imports  every imported DLL is one that Windows itself provides:
#                  no MinGW runtime DLL (libstdc++, libgcc_s, libwinpthread).
#   CHECK=entry    the DLL's entry point is the MinGW runtime's
#                  DllMainCRTStartup (found with NM), which calls DllMain
#                  at DLL_PROCESS_DETACH and runs the module's exit list, the
#                  destructors of its module-level objects, after it.
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")

if(CHECK STREQUAL "exports")
  if(NOT DEFINED EXPECTED)
    set(EXPECTED Finalize GetQEB Initialize)
  endif()
  if(NOT DEFINED DLL_NAME)
    set(DLL_NAME qeb.dll)
  endif()
  string(REPLACE "," ";" EXPECTED "${EXPECTED}") # commas, from a command line
list(SORT EXPECTED)
  set(names)
  set(in_table FALSE)
  set(dll_name "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Name[ \t]+[0-9a-fA-F]+[ \t]+(.+)$")
      set(dll_name ${CMAKE_MATCH_1})
    elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_table TRUE)
    elseif(in_table AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(in_table)
      set(in_table FALSE)
    endif()
  endforeach()
  list(SORT names)
  if(NOT names STREQUAL EXPECTED)
    message(FATAL_ERROR "${MODULE} exports [${names}], not exactly ${EXPECTED}\n${listing}")
  endif()
  if(NOT dll_name STREQUAL DLL_NAME)
    message(FATAL_ERROR "${MODULE} names itself '${dll_name}' in its export table, not ${DLL_NAME}")
  endif()
  message(STATUS "${dll_name} exports: ${names}")

elseif(CHECK STREQUAL "imports")
  set(dlls)
  foreach(line IN LISTS lines)
    if(line MATCHES "DLL Name: (.+)$")
      list(APPEND dlls ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT dlls)
    message(FATAL_ERROR "no imports found in ${MODULE}; objdump's format changed?\n${listing}")
  endif()
  # The system's DLLs: the kernel and its API sets, the C runtime that comes
  # with Windows, and the other core libraries a MinGW program may use.
  set(system_pattern "^(kernel32|ntdll|msvcrt|ucrtbase|user32|advapi32|shell32|ole32|oleaut32|ws2_32|api-ms-win-.*)\\.dll$")
  set(foreign)
  foreach(dll IN LISTS dlls)
    string(TOLOWER "${dll}" lower)
    if(NOT lower MATCHES "${system_pattern}")
      list(APPEND foreign ${dll})
    endif()
  endforeach()
  if(foreign)
    message(FATAL_ERROR "${MODULE} imports DLLs that Windows does not provide: [${foreign}] (all: [${dlls}])")
  endif()
  message(STATUS "imports only system DLLs: ${dlls}")

elseif(CHECK STREQUAL "entry")
  string(REGEX MATCH "AddressOfEntryPoint[ \t]+([0-9a-fA-F]+)" ignored "${listing}")
  set(entry_rva ${CMAKE_MATCH_1})
  string(REGEX MATCH "ImageBase[ \t]+([0-9a-fA-F]+)" ignored "${listing}")
  set(image_base ${CMAKE_MATCH_1})
  if(NOT entry_rva OR NOT image_base)
    message(FATAL_ERROR "no entry point or image base in objdump's listing of ${MODULE}")
  endif()
  execute_process(COMMAND ${NM} ${MODULE} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${MODULE}")
  endif()
  # x86_64: DllMainCRTStartup; i686: _DllMainCRTStartup@12.
  if(NOT symbols MATCHES "([0-9a-fA-F]+) T _?DllMainCRTStartup(@12)?\n")
    message(FATAL_ERROR "${MODULE} has no DllMainCRTStartup among its symbols")
  endif()
  set(startup ${CMAKE_MATCH_1})
  math(EXPR entry "0x${image_base} + 0x${entry_rva}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR startup "0x${startup}" OUTPUT_FORMAT HEXADECIMAL)
  if(NOT entry EQUAL startup)
    message(FATAL_ERROR "${MODULE}'s entry point ${entry} is not DllMainCRTStartup (${startup})")
  endif()
  message(STATUS "entry point: DllMainCRTStartup at ${entry}")

else()
  message(FATAL_ERROR "CHECK must be exports, imports or entry, not '${CHECK}'")
endif()
