# SPDX-License-Identifier: MIT
# CPack: Debian packages on Debian-like Linux, a zip of the install tree on
# Windows, a .tar.gz of it elsewhere.
#   scripts/dev.sh packages   build-deb/libqeb1_*.deb and libqeb-dev_*.deb,
#                             and libqeb1-dbgsym_*.ddeb
#   scripts/dev.sh zips       build-win64/qeb-*-win64.zip, build-win32/qeb-*-win32.zip
# Both take the runtime and development components, stripped. The Debian
# packages want the configure options that scripts/dev.sh packages gives:
# -DCMAKE_INSTALL_PREFIX=/usr -DQEB_DEBIAN_LAYOUT=ON.
set(CPACK_PACKAGE_NAME qeb)
set(CPACK_PACKAGE_VENDOR "The qeb authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  # One zip per architecture (CPack names it qeb-<version>-win64 or -win32),
  # holding the whole install tree under one folder.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND (EXISTS /etc/debian_version OR QEB_DEBIAN_LAYOUT))
  set(CPACK_GENERATOR DEB)
  # The Debian convention for a library: the runtime package named after the
  # SONAME, holding only libqeb.so.1*, and a -dev package with everything
  # for building against it, which depends on exactly that version.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${QEB_DEBIAN_REVISION})
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QEB_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QEB_DEBIAN_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # "Multi-Arch: same" on every package, written by a script of ours once
  # CPack has made them (CPack cannot write the field itself).
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/multiarch.cmake)
  # Each description is the project's summary (CPack puts it first, as the
  # synopsis) and the text below.
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "qeb is a small in-process service module: a shared library that a host
application loads and that keeps one process-wide registry of component
objects keyed by 16-byte GUIDs, following the Component Object Model's
binary conventions.
.
This package holds the shared library.")
  # Depends from dpkg-shlibdeps; a shlibs file; the ldconfig trigger, which
  # updates the loader's cache once per dpkg run. (CPack's postinst and
  # postrm call ldconfig as well; lintian warns of that, harmlessly.)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
  # The library's debug information in a package of its own, as Debian's
  # automatic debug-symbols packages hold it: libqeb1-dbgsym, with
  # /usr/lib/debug/.build-id/NN/REST.debug, where gdb looks for it by the
  # library's build ID (`info qeb` needs it). CPack takes it out of the
  # library and strips the library itself, so the files must reach it
  # unstripped.
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
  # CPack's debug-symbols package made again as Debian's are, by a script of
  # ours run after multiarch.cmake, whose Multi-Arch field it copies.
  list(APPEND CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/dbgsym.cmake)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${QEB_DEBIAN_DEVELOPMENT_PACKAGE})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "qeb is a small in-process service module: a shared library that a host
application loads and that keeps one process-wide registry of component
objects keyed by 16-byte GUIDs, following the Component Object Model's
binary conventions.
.
This package holds the headers, the link library, the CMake package and
the pkg-config file.")
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
else()
  # Elsewhere (macOS, a Linux that is not Debian's kind): a compressed tar
  # of the whole install tree, which any of them unpacks.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
endif()

include(CPack)
