# Install layout beyond the targets themselves: the CMake package, the
# pkg-config file, the manual pages and the README.
include(CMakePackageConfigHelpers)

set(TARN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnproto)

install(EXPORT tarnprotoTargets
  NAMESPACE tarn::
  DESTINATION ${TARN_CMAKE_PACKAGE_DIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarnprotoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tarnprotoConfig.cmake
  INSTALL_DESTINATION ${TARN_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarnprotoConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarnprotoConfig.cmake ${PROJECT_BINARY_DIR}/tarnprotoConfigVersion.cmake
  DESTINATION ${TARN_CMAKE_PACKAGE_DIR}
  COMPONENT Development)

# The .pc file names the prefix it is installed under, which is known only
# at install time (--prefix, or the /usr of the Debian package), so it is
# written then; the rest is filled in now.
foreach(_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_kind}}")
    set(TARN_PC_${_kind} "${CMAKE_INSTALL_${_kind}}")
  else()
    set(TARN_PC_${_kind} "\${prefix}/${CMAKE_INSTALL_${_kind}}")
  endif()
endforeach()
# A static tarnproto is C++ inside: a C program links the C++ runtime too.
set(TARN_PC_LIBS_PRIVATE "-lstdc++ ${CMAKE_THREAD_LIBS_INIT}")
string(STRIP "${TARN_PC_LIBS_PRIVATE}" TARN_PC_LIBS_PRIVATE)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_tarn_pc_dest "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(_tarn_pc_dest "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
set(TARN_PC_PREFIX "@TARN_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnproto.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/tarnproto.pc.in @ONLY)
install(CODE "
  get_filename_component(TARN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/tarnproto.pc.in\"
                 \"${PROJECT_BINARY_DIR}/pkgconfig/tarnproto.pc\" @ONLY)
  file(INSTALL DESTINATION \"${_tarn_pc_dest}\"
       TYPE FILE FILES \"${PROJECT_BINARY_DIR}/pkgconfig/tarnproto.pc\")"
  COMPONENT Development)

# Manual pages, compressed as Debian ships them when gzip is at hand.
file(GLOB TARN_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
find_program(TARN_GZIP gzip)
if(TARN_MAN_PAGES AND TARN_GZIP)
  set(_tarn_man_out)
  foreach(page ${TARN_MAN_PAGES})
    get_filename_component(name ${page} NAME)
    set(copy ${PROJECT_BINARY_DIR}/man/${name})
    set(out ${copy}.gz)
    # -n keeps the name and time stamp out, so the package is reproducible.
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy ${page} ${copy}
      COMMAND ${TARN_GZIP} -9nf ${copy}
      DEPENDS ${page}
      VERBATIM)
    list(APPEND _tarn_man_out ${out})
  endforeach()
  add_custom_target(tarn_man_pages ALL DEPENDS ${_tarn_man_out})
  install(FILES ${_tarn_man_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
elseif(TARN_MAN_PAGES)
  install(FILES ${TARN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
endif()

# Beside the copyright file of the tools' package (cmake/Package.cmake).
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarn-tools
  COMPONENT Runtime)
