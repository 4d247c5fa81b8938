# SPDX-License-Identifier: MIT
# Runs a page's script (a doc-script block) as a user would: the build tree
# BUILD_DIR installed into the prefix $HOME/opt/PREFIX_NAME of a scratch
# home, the page's project (its doc-file blocks, PROJECT_DIR) copied to
# $HOME/PROJECT, and the script run there with sh -e, with none of the
# search paths of the caller's environment. For a Windows build, `wine` is
# the build's own Wine (WINE: the emulator command). Fails naming the
# block's page and line (WHERE).
#   SCRIPT, PROJECT, PROJECT_DIR, BUILD_DIR, SCRATCH, PREFIX_NAME, WINE, WHERE
file(REMOVE_RECURSE ${SCRATCH})
set(home ${SCRATCH}/home)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${home}/opt/${PREFIX_NAME}
  OUTPUT_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${WHERE}: installing ${BUILD_DIR} into ${home}/opt/${PREFIX_NAME} failed")
endif()
file(COPY ${PROJECT_DIR}/ DESTINATION ${home}/${PROJECT})

set(bin ${SCRATCH}/bin)
file(MAKE_DIRECTORY ${bin})
if(WINE)
  set(command "")
  foreach(word IN LISTS WINE)
    string(APPEND command " '${word}'")
  endforeach()
  file(WRITE ${bin}/wine "#!/bin/sh\nexec${command} \"$@\"\n")
  file(CHMOD ${bin}/wine PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env
    --unset=PKG_CONFIG_PATH --unset=PKG_CONFIG_LIBDIR --unset=CMAKE_PREFIX_PATH
    --unset=LD_LIBRARY_PATH --unset=MAKEFLAGS
    HOME=${home} "PATH=${bin}:$ENV{PATH}"
    sh -e -x ${SCRIPT}
  WORKING_DIRECTORY ${home}/${PROJECT}
  RESULT_VARIABLE result TIMEOUT 280)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${WHERE}: the script failed (${result}); it ran in ${home}/${PROJECT}")
endif()
message(STATUS "${WHERE}: the script ran and exited 0")
