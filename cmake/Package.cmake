# `cpack -G DEB` in the build folder makes the Debian packages, split as
# Debian splits a library and its tools, under /usr (the DEB default):
#   tarn-tools        the programs and their manual pages (component Runtime)
#   libtarnproto1     the shared library, only when BUILD_SHARED_LIBS is on
#                     (component Library)
#   libtarnproto-dev  the headers, the static library or the .so link, the
#                     pkg-config file and the CMake package (Development)
# Each carries the licence as /usr/share/doc/<package>/copyright. Configure
# with -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in the multiarch
# folder.
set(TARN_PACKAGE_MAINTAINER "TARN maintainers <maintainers@users.noreply.c-seed-e5c5deac.example>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VENDOR "TARN maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARN_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build/" "/build-" "/demo/" "/\\\\.cache/")

set(_tarn_shared OFF)
get_target_property(_tarn_lib_type tarnproto TYPE)
if(_tarn_lib_type STREQUAL "SHARED_LIBRARY")
  set(_tarn_shared ON)
endif()

set(TARN_DEB_RUNTIME tarn-tools)
set(TARN_DEB_LIBRARY libtarnproto${PROJECT_VERSION_MAJOR})
set(TARN_DEB_DEVELOPMENT libtarnproto-dev)
if(_tarn_shared)
  set(CPACK_COMPONENTS_ALL Runtime Library Development)
else()
  set(CPACK_COMPONENTS_ALL Runtime Development)
endif()

# The copyright file of each package (Debian's machine-readable form, the
# licence text by reference to the copy every Debian system has) and the
# changelog that a native package carries, compressed without name or time
# stamp so that the package is reproducible.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian-changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
find_program(TARN_GZIP gzip)
if(TARN_GZIP)
  execute_process(COMMAND ${TARN_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz)
endif()
foreach(_component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${_component} _upper)
  set(_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TARN_DEB_${_upper}})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian-copyright DESTINATION ${_doc}
    RENAME copyright COMPONENT ${_component})
  if(TARN_GZIP)
    install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${_doc}
      COMPONENT ${_component})
  endif()
endforeach()

set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each package's description starts with its own synopsis line.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TARN_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "TARN network-management client tools\n"
  "TARN carries small XML documents over TLS between management programs and\n"
  "the agent on each managed host. This package holds the subgraph fetch\n"
  "command topofetch and the log pattern tester logmatch.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${TARN_DEB_LIBRARY})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS ON)
# The shlibs file, and the ldconfig trigger that Debian uses instead of the
# ldconfig calls CPack would write into postinst and postrm (which our own
# scripts, doing nothing, replace).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian-library/triggers
  ${CMAKE_CURRENT_LIST_DIR}/debian-library/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian-library/postrm)
string(CONCAT CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "TARN protocol library\n"
  "The protocol library of TARN: message records, the XML encoder and\n"
  "decoder, sessions over TLS, certificate issuance and sockets, for the\n"
  "agents and stations that link it.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${TARN_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The public headers include OpenSSL's, and a static library needs OpenSSL
# and libxml2 at link time: find_package(tarnproto) looks for both.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev, libxml2-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "pkg-config")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "TARN protocol library: development files\n"
  "The headers, the library to link, the pkg-config file and the CMake\n"
  "package of the TARN protocol library (message records, the XML encoder\n"
  "and decoder, sessions over TLS, certificate issuance and sockets).")
if(_tarn_shared)
  # dpkg-shlibdeps finds the programs' own library in the build tree; the
  # dependency on its package comes from the component's.
  get_target_property(_tarn_lib_dir tarnproto LIBRARY_OUTPUT_DIRECTORY)
  if(NOT _tarn_lib_dir)
    get_target_property(_tarn_lib_dir tarnproto BINARY_DIR)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_tarn_lib_dir})
  set(CPACK_COMPONENT_RUNTIME_DEPENDS Library)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Library)
endif()

include(CPack)
