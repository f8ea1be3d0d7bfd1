# SPDX-License-Identifier: MIT
# Runs at install time (from install_files.cmake): writes quen.pc for CMAKE_INSTALL_PREFIX, the
# prefix being installed to, and installs it (DESTDIR honoured by file(INSTALL)). A relative library
# or include folder is written below ${prefix}; an absolute one as it is.
string(REGEX REPLACE "/+$" "" QUEN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${QUEN_PC_${kind}}")
    set(QUEN_PC_${kind}_FULL "${QUEN_PC_${kind}}")
    set(QUEN_PC_${kind}_REF "${QUEN_PC_${kind}}")
  else()
    set(QUEN_PC_${kind}_FULL "${QUEN_PC_PREFIX}/${QUEN_PC_${kind}}")
    set(QUEN_PC_${kind}_REF "\${prefix}/${QUEN_PC_${kind}}")
  endif()
endforeach()
configure_file("${QUEN_PC_TEMPLATE}" "${QUEN_PC_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${QUEN_PC_LIBDIR_FULL}/pkgconfig" TYPE FILE FILES "${QUEN_PC_OUTPUT}")
