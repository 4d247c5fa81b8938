# SPDX-License-Identifier: MIT
# Compiles the header check after foreign_com.h, changed in one declaration
# at a time to a layout that the module's binary interface cannot work with,
# and expects each compilation to fail with qeb.h's message for it.
#
#   COMPILER, FLAGS (the language standard among them), SOURCE
#   INCLUDE_DIR (qeb.h), HEADER_TESTS_DIR (foreign_com.h)
#   POINTER_SIZE  sizeof(void *): some layouts differ only where long is 64 bits

# name | definition on the command line | message (words may be joined by _) | where
set(cases
  "GUID with unsigned long Data1|FOREIGN_GUID_DATA1=unsigned long|GUID as declared earlier is not 16 bytes|lp64"
  "IID of another size|FOREIGN_IID=char|IID as declared earlier is not 16 bytes|all"
  "HRESULT as long|FOREIGN_HRESULT=long|HRESULT as declared earlier is not a signed 32-bit integer|lp64"
  "HRESULT unsigned|FOREIGN_HRESULT=unsigned int|HRESULT as declared earlier is not a signed 32-bit integer|all"
  "ULONG as unsigned long|FOREIGN_ULONG=unsigned long|ULONG as declared earlier is not an unsigned 32-bit integer|lp64"
  "ULONG signed|FOREIGN_ULONG=int|ULONG as declared earlier is not an unsigned 32-bit integer|all"
  "E_FAIL as a long constant|FOREIGN_E_FAIL=0x80004005L|a result code as defined earlier is not its HRESULT value|lp64"
  "IUnknown with a data member|FOREIGN_IUNKNOWN_DATA|IUnknown as declared earlier is not one table pointer|all"
  "C IUnknown with a fourth function|FOREIGN_IUNKNOWN_TABLE_ENTRY|IUnknownVtbl as declared earlier is not three functions|c"
  "C IUnknown under C++ interfaces|FOREIGN_IUNKNOWN_C_FORM|IQEB is not one table pointer|cxx")

if(SOURCE MATCHES "\\.c$")
  set(language c)
else()
  set(language cxx)
endif()
separate_arguments(flags UNIX_COMMAND "${FLAGS}")

set(failures 0)
set(ran 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 definition)
  list(GET case 2 message)
  list(GET case 3 where)
  if((where STREQUAL "lp64" AND NOT POINTER_SIZE EQUAL 8) OR
     ((where STREQUAL "c" OR where STREQUAL "cxx") AND NOT where STREQUAL language))
    continue()
  endif()
  math(EXPR ran "${ran} + 1")
  execute_process(
    COMMAND ${COMPILER} ${flags} -fsyntax-only -I${INCLUDE_DIR} -I${HEADER_TESTS_DIR}
            -DQEB_TEST_FOREIGN_HEADER "-D${definition}" ${SOURCE}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 50)
  # The same words as a static assertion's text or as an array type's name.
  string(REGEX REPLACE "[ -]" "[_ -]" pattern "qeb.h: ${message}")
  string(REPLACE "qeb.h:[_ -]" "(qeb.h: |qeb_h_)" pattern "${pattern}")
  if(result EQUAL 0)
    message("FAILED ${name} (-D${definition}): compiled, but must not")
    math(EXPR failures "${failures} + 1")
  elseif(NOT output MATCHES "${pattern}")
    message("FAILED ${name} (-D${definition}): rejected without the message \"${message}\":\n${output}")
    math(EXPR failures "${failures} + 1")
  else()
    message("ok ${name}: \"${message}\"")
  endif()
endforeach()

if(ran EQUAL 0)
  message(FATAL_ERROR "no case applies")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${ran} foreign layouts not rejected as they must be")
endif()
