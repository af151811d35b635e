# `cpack -G DEB` in the build folder makes one Debian package with the
# programs, their manual pages and the library with its headers, pkg-config
# file and CMake package, under /usr (the DEB default). Configure with
# -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in the multiarch
# folder.
set(TARN_PACKAGE_MAINTAINER "TARN maintainers <maintainers@users.noreply.c-seed-e5c5deac.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VENDOR "TARN maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TARN network-management client tools and protocol library")
set(CPACK_PACKAGE_DESCRIPTION
  "TARN carries small XML documents over TLS between management programs and\n"
  "the agent on each managed host. This package holds the subgraph fetch\n"
  "command topofetch, the log pattern tester logmatch, and the protocol\n"
  "library tarnproto (message records, XML encoder and decoder, sessions,\n"
  "certificate issuance, sockets) with its headers, pkg-config file and\n"
  "CMake package for agents and stations that link it.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build/" "/build-" "/demo/" "/\\\\.cache/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shared tarnproto gets its shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Linking the library (static by default) needs its dependencies' headers
# and archives.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libssl-dev, libxml2-dev, pkg-config")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
