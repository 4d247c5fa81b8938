# SPDX-License-Identifier: MIT
# Settings that every target of qeb's own is built with, set per target so
# that a project which adds qeb as a subdirectory keeps its own.
#
#   qeb_build_options(target)  C99 and C++17 (without C++ extensions), the
#                              warnings below, and -Werror (or /WX) when
#                              QEB_WARNINGS_AS_ERRORS is on (as in CI).
function(qeb_build_options target)
  set_target_properties(${target} PROPERTIES
    C_STANDARD 99 C_STANDARD_REQUIRED ON
    CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(QEB_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  elseif(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(QEB_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  endif()
endfunction()
