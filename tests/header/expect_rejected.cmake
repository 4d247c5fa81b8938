# SPDX-License-Identifier: MIT
# Compiles a source that must not compile, once per case, and expects each
# compilation to fail with the header's own message for it.
#
#   CASES=foreign (the default): the header check after foreign_com.h,
#     changed in one declaration at a time to a layout that the module's
#     binary interface cannot work with; qeb.h's message must be among the
#     errors.
#   CASES=helpers: uses of qeb.hpp's typed calls with an interface that has
#     no identifier (header/rejected_helpers.cpp); CASES=standard: qeb.hpp
#     under a standard older than C++17 (the same file, nothing but the
#     header). There must be exactly one error, and it must hold the message.
#
#   COMPILER, FLAGS (the language standard among them), SOURCE
#   INCLUDE_DIR (qeb.h), HEADER_TESTS_DIR (foreign_com.h)
#   POINTER_SIZE  sizeof(void *): some layouts differ only where long is 64 bits

if(NOT DEFINED CASES)
  set(CASES foreign)
endif()
if(CASES STREQUAL "foreign")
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
set(one_error FALSE)
elseif(CASES STREQUAL "helpers")
set(missing_id "this interface has no identifier: write QEB_INTERFACE_ID(Interface, IID_Interface) on the line after the interface's declaration")
set(cases
  "Implements<I>|QEB_REJECT_IMPLEMENTS|${missing_id}|cxx"
  "Implements<IQEB, I>|QEB_REJECT_IMPLEMENTS_SECOND|${missing_id}|cxx"
  "Implements of an interface whose named base has none|QEB_REJECT_IMPLEMENTS_BASE|${missing_id}|cxx"
  "QueryObject(registry, key, ptr)|QEB_REJECT_QUERY_OBJECT|${missing_id}|cxx"
  "QueryObject<I>(registry, key)|QEB_REJECT_QUERY_OBJECT_ONE_CALL|${missing_id}|cxx"
  "TryQuery<I>()|QEB_REJECT_TRY_QUERY|${missing_id}|cxx"
  "Query(ptr)|QEB_REJECT_QUERY|${missing_id}|cxx")
set(one_error TRUE)
elseif(CASES STREQUAL "standard")
set(cases "qeb.hpp alone|QEB_REJECT_NOTHING|qeb.hpp needs C++17 or later|cxx")
set(one_error TRUE)
else()
  message(FATAL_ERROR "CASES must be foreign, helpers or standard, not '${CASES}'")
endif()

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
  if(one_error)
    # The compilers' error lines ("file:line:col: error: ..."), not their
    # notes nor clang's closing count.
    string(REPLACE "\n" ";" lines "${output}")
    set(errors)
    foreach(line IN LISTS lines)
      if(line MATCHES "(^|[ :])error: ")
        list(APPEND errors "${line}")
      endif()
    endforeach()
    list(LENGTH errors count)
    set(first "")
    if(count GREATER 0)
      list(GET errors 0 first)
    endif()
    string(FIND "${first}" "${message}" at)
    if(result EQUAL 0)
      message("FAILED ${name} (-D${definition}): compiled, but must not")
      math(EXPR failures "${failures} + 1")
    elseif(at EQUAL -1)
      message("FAILED ${name} (-D${definition}): the first error lacks \"${message}\":\n${output}")
      math(EXPR failures "${failures} + 1")
    elseif(NOT count EQUAL 1)
      message("FAILED ${name} (-D${definition}): ${count} errors, not one:\n${output}")
      math(EXPR failures "${failures} + 1")
    else()
      message("ok ${name}: \"${message}\"")
    endif()
    continue()
  endif()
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
  message(FATAL_ERROR "${failures} of ${ran} cases not rejected as they must be")
endif()
