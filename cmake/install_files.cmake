# SPDX-License-Identifier: MIT
# Installed files beside the programs and libraries: the man pages (their footer carrying the
# project's version, libquen(3) and quen.h(3) leading to quen(3)), quen.pc written at install
# time for the prefix installed to, and the licence and README under share/doc/quen.
# Included from the top CMakeLists.txt after include(GNUInstallDirs).

# The man pages' .TH line names the version of this build.
foreach(page quen.1 quen.3)
  set(source ${CMAKE_SOURCE_DIR}/doc/${page})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REGEX REPLACE "(\n\\.TH [^\n]*\"(lib)?quen )[0-9][0-9.]*\"" "\\1${PROJECT_VERSION}\"" text
         "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/doc/${page}.new "${text}")
  configure_file(${CMAKE_BINARY_DIR}/doc/${page}.new ${CMAKE_BINARY_DIR}/doc/${page} COPYONLY)
endforeach()
# `man libquen` (the page's NAME) and `man quen.h` find the library's page.
foreach(alias libquen.3 quen.h.3)
  file(WRITE ${CMAKE_BINARY_DIR}/doc/${alias} ".so man3/quen.3\n")
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/doc/quen.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/doc/quen.3 ${CMAKE_BINARY_DIR}/doc/libquen.3
              ${CMAKE_BINARY_DIR}/doc/quen.h.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# quen.pc is written when installing, from the prefix of that install (cmake --install --prefix
# may differ from the configured one), with plain absolute paths that pkg-config's filter of the
# system folders recognises on any layout (multiarch library folders included).
install(CODE "
  set(QUEN_PC_TEMPLATE \"${CMAKE_SOURCE_DIR}/cmake/quen.pc.in\")
  set(QUEN_PC_OUTPUT \"${CMAKE_BINARY_DIR}/quen.pc\")
  set(QUEN_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QUEN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QUEN_PC_VERSION \"${PROJECT_VERSION}\")
  set(QUEN_PC_CXX_RUNTIME \"${QUEN_CXX_RUNTIME}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/write_pc.cmake\")")
