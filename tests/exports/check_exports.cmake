# SPDX-License-Identifier: MIT
# Fails unless the library's own exported symbols are exactly EXPECTED (a
# list, or names separated by commas; by default the module's Initialize,
# Finalize and GetQEB).
#   MODULE, NM           the library and an nm that reads it
#   PLUGIN=ON            an ELF plugin built with hidden visibility: see below;
#     RUNTIME_EXPORTS=ON with OBJECTS: its linker exported a runtime it
#                        linked in (zig's)
#   FORMAT=MACHO         a macOS dylib (read with llvm-nm); then also
#     OBJECTS            the module's own object files, separated by |
#     RUNTIME_EXPORTS=ON the linker exported the public symbols of a runtime
#                        it linked in (zig's): tell them apart, below
#     OBJDUMP            llvm-objdump, to check the install name
#     INSTALL_NAME       the install name it must have
# An ELF library's dynamic symbol table must hold exactly EXPECTED.
#
# On macOS the module's own exports are the symbols that the module's own
# objects define with default visibility: those must be exactly the three,
# and the dylib must export them. zig's Mach-O linker takes no
# exported-symbols list and exports the public symbols of the C++ runtime
# and compiler-rt that it links in statically (libc++, libc++abi,
# libunwind, compiler-rt: some 840); a build with Apple's toolchain links
# libc++ dynamically and takes src/module/exports.list, and there those are
# not exports. So with RUNTIME_EXPORTS every other export must come from
# outside the module's objects; without it there must be none.
function(defined_names file options out)
  execute_process(COMMAND ${NM} ${options} ${file} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm failed on ${file}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "private external")
      continue() # hidden: not exported from the dylib
    endif()
    if(line MATCHES "^[0-9a-fA-F]* *(\\([^)]*\\) )?([A-Za-z]|external|weak external) ([^ @]+)")
      list(APPEND names ${CMAKE_MATCH_3})
    endif()
  endforeach()
  list(SORT names)
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

if(NOT FORMAT STREQUAL "MACHO")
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
  # RUNTIME_EXPORTS (a plugin linked by zig, which links its C++ runtime into
  # every library and exports that runtime's symbols): every name that the
  # plugin's own objects (OBJECTS) do not define comes from that runtime.
  set(own_defined)
  if(PLUGIN AND RUNTIME_EXPORTS)
    string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
    foreach(object IN LISTS OBJECTS)
      defined_names(${object} "--defined-only" defined)
      list(APPEND own_defined ${defined})
    endforeach()
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names)
  set(not_its_own)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
      set(kind ${CMAKE_MATCH_1})
      set(name ${CMAKE_MATCH_2})
      # PLUGIN: a library built with hidden visibility and no version script
      # also shows symbols that are not its own: the linker's section bounds
      # and its _init and _fini, and weak instances of the standard library's
      # templates and of type information (the standard library's headers,
      # and the sanitizers' type checks, give them default visibility).
      if(PLUGIN AND RUNTIME_EXPORTS)
        list(FIND own_defined ${name} at)
      else()
        set(at 0)
      endif()
      if(PLUGIN AND (name MATCHES "^(__bss_start|_edata|_end|_init|_fini)$" OR at LESS 0 OR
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
  return()
endif()

set(expected _Finalize _GetQEB _Initialize)
defined_names(${MODULE} "-g;--defined-only" exports)
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
set(own)
foreach(object IN LISTS OBJECTS)
  defined_names(${object} "-g;--defined-only;-m" names)
  list(APPEND own ${names})
endforeach()
list(SORT own)
if(NOT own STREQUAL "${expected}")
  message(FATAL_ERROR "the module's objects define [${own}] with default visibility, not exactly ${expected}")
endif()
set(runtime ${exports})
foreach(name IN LISTS expected)
  list(FIND exports ${name} at)
  if(at LESS 0)
    message(FATAL_ERROR "the module does not export ${name}")
  endif()
  list(REMOVE_ITEM runtime ${name})
endforeach()
list(LENGTH runtime count)
if(count GREATER 0 AND NOT RUNTIME_EXPORTS)
  message(FATAL_ERROR "the module exports ${count} symbols besides its own: [${runtime}]")
endif()
if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} --macho --dylib-id ${MODULE} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  string(REGEX REPLACE "^[^\n]*:\n" "" id "${listing}")
  string(STRIP "${id}" id)
  if(NOT result EQUAL 0 OR NOT id STREQUAL INSTALL_NAME)
    message(FATAL_ERROR "the module's install name is '${id}', not '${INSTALL_NAME}'")
  endif()
  message(STATUS "install name: ${id}")
endif()
list(SUBLIST runtime 0 5 some)
message(STATUS "the module's own exports: ${own}; from the runtime linked in: ${count} (${some}...)")
