# The Debian packages: `cpack -G DEB` in a build folder (scripts/package makes
# them from the package preset and checks them with lintian and on a fresh
# Debian 12). One package per install component (cmake/Install.cmake):
#
#   tolvane          the command line, the simulator, the Wireshark dissector,
#                    their manual pages and the shell completion; no Qt, for
#                    headless machines such as a CI runner with a device
#   tolvane-console  the window and its desktop files; depends on tolvane of
#                    the same version
#   python3-tolvane  the Python package tolvane and its pytest plugin (where
#                    pybind11 was found); depends on tolvane of the same
#                    version, whose tolvane-sim its Simulator runs
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane console developers")
set(CPACK_PACKAGE_CONTACT "Tolvane console developers <tolvane-console@users.noreply.github.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://github.com/tolvane/tolvane-console)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(tolvane_deb_version ${CPACK_DEBIAN_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SOURCE tolvane)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries' packages are computed from each package's programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tolvane)
if(TARGET tolvane-console)
  list(APPEND CPACK_COMPONENTS_ALL tolvane-console)
endif()
if(TARGET _tolvane)
  list(APPEND CPACK_COMPONENTS_ALL python3-tolvane)
endif()

set(CPACK_DEBIAN_TOLVANE_PACKAGE_NAME tolvane)
# Each description's first line is its package's synopsis (CPack would put
# CPACK_PACKAGE_DESCRIPTION_SUMMARY, one for all packages, before it: it is
# left unset).
set(CPACK_DEBIAN_TOLVANE_DESCRIPTION
    "command line, simulator and trace dissector for the Tolvane serial device
tolvane drives the Tolvane, a device with a FAT memory card, a two-line text
display and a 16-bit digital I/O port, over one serial port with its binary
request/reply protocol, unattended: one command per invocation or a script of
them, exit statuses, JSON and JUnit reports, whole-file transfers, several
stations at once. It needs no display.

Also contains tolvane-sim, a simulated Tolvane on a pseudo-terminal with
optional line faults, for trying and testing without the hardware, and a
Wireshark dissector for the traffic traces.")
set(CPACK_DEBIAN_TOLVANE_PACKAGE_SUGGESTS "wireshark | tshark")
# Up to this version the command line came in tolvane-console.
set(CPACK_DEBIAN_TOLVANE_PACKAGE_BREAKS "tolvane-console (<< ${tolvane_deb_version})")
set(CPACK_DEBIAN_TOLVANE_PACKAGE_REPLACES "tolvane-console (<< ${tolvane_deb_version})")

set(CPACK_DEBIAN_TOLVANE-CONSOLE_PACKAGE_NAME tolvane-console)
set(CPACK_DEBIAN_TOLVANE-CONSOLE_DESCRIPTION
    "bench test console for the Tolvane serial device
A desktop console that drives the Tolvane, a device with a FAT memory card, a
two-line text display and a 16-bit digital I/O port, over one serial port with
its binary request/reply protocol: mount, list, read and write the card, switch
it to the USB side, drive the display and the I/O port.

The command line, the simulated device and the trace dissector are in the
package tolvane.")
# The window also needs the X11 platform plugin, and looks as intended with
# these fonts.
set(CPACK_DEBIAN_TOLVANE-CONSOLE_PACKAGE_DEPENDS "tolvane (= ${tolvane_deb_version}), qt6-qpa-plugins")
set(CPACK_DEBIAN_TOLVANE-CONSOLE_PACKAGE_RECOMMENDS "fonts-dejavu-core, fonts-liberation")

set(CPACK_DEBIAN_PYTHON3-TOLVANE_PACKAGE_NAME python3-tolvane)
set(CPACK_DEBIAN_PYTHON3-TOLVANE_DESCRIPTION
    "Python module and pytest plugin for the Tolvane serial device
The module tolvane drives the Tolvane from Python through the same device
layer as the command line: tolvane.Device holds a port open and has one method
per device operation, failures are exceptions with the step that failed and a
hint, and two devices on two ports run on two threads at once.
tolvane.Simulator runs tolvane-sim as a process.

The pytest plugin adds --tolvane-port and --tolvane-baud, the fixtures
tolvane_device and tolvane_simulator, and attaches a failed test's traffic
trace to its report.")
set(CPACK_DEBIAN_PYTHON3-TOLVANE_PACKAGE_DEPENDS "tolvane (= ${tolvane_deb_version}), python3 (>= 3.11), python3 (<< 3.12)")
set(CPACK_DEBIAN_PYTHON3-TOLVANE_PACKAGE_SUGGESTS "python3-pytest")
set(CPACK_DEBIAN_PYTHON3-TOLVANE_PACKAGE_SECTION python)

# Debian wants a copyright file and a changelog in every package's doc folder.
set(tolvane_changelog ${PROJECT_BINARY_DIR}/generated/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${tolvane_changelog} @ONLY)
execute_process(COMMAND gzip -9nf ${tolvane_changelog} COMMAND_ERROR_IS_FATAL ANY)
foreach(package ${CPACK_COMPONENTS_ALL}) # each component is the package of its name
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${tolvane_changelog}.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
endforeach()

set(CPACK_GENERATOR DEB)
include(CPack)
