# SPDX-License-Identifier: MIT
# Sanitizer builds: -DQEB_SANITIZE=address,undefined, -DQEB_SANITIZE=thread,
# or any other list that -fsanitize= takes. Every target, the module
# included, is built and linked with it; any report stops the program.
set(QEB_SANITIZE "" CACHE STRING "Sanitizers to build with, as -fsanitize= takes them (empty: none)")

if(QEB_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "QEB_SANITIZE needs gcc or clang")
  endif()
  set(QEB_SANITIZE_FLAGS -fsanitize=${QEB_SANITIZE} -fno-omit-frame-pointer)
  if(QEB_SANITIZE MATCHES "undefined")
    list(APPEND QEB_SANITIZE_FLAGS
      # Every undefined-behaviour check but vptr: the binary convention calls
      # objects through interface tables that the C++ type system does not
      # know (components written in C, the registry's inner unknown handed
      # out as an IUnknown), and vptr reports every such call.
      -fno-sanitize=vptr)
  endif()
  # A report is a failure, not a warning to carry on after.
  list(APPEND QEB_SANITIZE_FLAGS -fno-sanitize-recover=all)
  # For the whole build, not per target as the other settings are: an
  # uninstrumented program that loads the instrumented module fails at once.
  add_compile_options(${QEB_SANITIZE_FLAGS})
  add_link_options(${QEB_SANITIZE_FLAGS})
endif()
