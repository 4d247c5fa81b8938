# SPDX-License-Identifier: MIT
# Keeps the pages short enough to read: README.md at most README_LIMIT lines,
# every page of docs/ and docs/contributing/ fewer than PAGE_LIMIT. A page that outgrows its limit
# is split, not squeezed.
cmake_minimum_required(VERSION 3.16)

# The number of lines of the file path into the variable out.
function(count_lines path out)
  file(READ ${path} content)
  string(REGEX REPLACE "[^\n]" "" newlines "${content}")
  string(LENGTH "${newlines}" count)
  set(${out} ${count} PARENT_SCOPE)
endfunction()

set(failures "")
count_lines(${ROOT}/README.md count)
if(count GREATER README_LIMIT)
  string(APPEND failures "README.md: ${count} lines, more than ${README_LIMIT}: move a section to a page of docs/\n")
endif()
file(GLOB pages ${ROOT}/docs/*.md ${ROOT}/docs/contributing/*.md)
foreach(page IN LISTS pages)
  count_lines(${page} count)
  if(NOT count LESS PAGE_LIMIT)
    file(RELATIVE_PATH name ${ROOT} ${page})
    string(APPEND failures "${name}: ${count} lines, not fewer than ${PAGE_LIMIT}: split it\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
