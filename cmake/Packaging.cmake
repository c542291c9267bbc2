# The Debian package: `cpack -G DEB` in a build folder (scripts/package makes
# one from the package preset and checks it with lintian and on a fresh
# Debian 12).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(CPACK_PACKAGE_NAME tolvane-console)
set(CPACK_PACKAGE_VENDOR "Tolvane console developers")
set(CPACK_PACKAGE_CONTACT "Tolvane console developers <tolvane-console@users.noreply.github.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://github.com/tolvane/tolvane-console)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bench test console for the Tolvane serial device")
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop console that drives the Tolvane, a device with a FAT memory card, a
two-line text display and a 16-bit digital I/O port, over one serial port with
its binary request/reply protocol: mount, list, read and write the card, switch
it to the USB side, drive the display and the I/O port.

Also contains tolvane, the same commands from the command line and in
scripts; tolvane-sim, a simulated Tolvane on a pseudo-terminal with optional
line faults, for trying and testing without the hardware; and a Wireshark
dissector for the console's traffic traces.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries' packages are computed from the programs; the window also
# needs the X11 platform plugin, and looks as intended with these fonts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")

# Debian wants a copyright file and a changelog in every package's doc folder.
set(tolvane_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${tolvane_doc_dir})
set(tolvane_changelog ${PROJECT_BINARY_DIR}/generated/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${tolvane_changelog} @ONLY)
execute_process(COMMAND gzip -9nf ${tolvane_changelog} COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${tolvane_changelog}.gz DESTINATION ${tolvane_doc_dir})

set(CPACK_GENERATOR DEB)
include(CPack)
