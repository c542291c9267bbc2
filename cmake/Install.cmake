# What gets installed: the programs; on Linux also the console's desktop
# entry, icon and AppStream metadata, a manual page per program (help2man, from
# each program's --help) and the Debian copyright and changelog. Nothing that
# only the tests or benchmarks use.
#
# Two components, one Debian package each: the window's files are component
# "tolvane-console" (the package of that name); everything else, and any rule
# that names no component, is "tolvane" (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME,
# set before the first install rule in the top CMakeLists.txt): the command
# line, the simulator, the dissector, their manual pages and the shell
# completion, none of which needs Qt.
set(tolvane-console_component tolvane-console)
set(tolvane-sim_component tolvane)
set(tolvane_component tolvane)

set(TOLVANE_PROGRAMS)
foreach(program tolvane-console tolvane-sim tolvane)
  if(TARGET ${program})
    list(APPEND TOLVANE_PROGRAMS ${program})
  endif()
endforeach()
foreach(program ${TOLVANE_PROGRAMS})
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT ${${program}_component})
endforeach()

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(tolvane_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(tolvane_generated ${PROJECT_BINARY_DIR}/generated)

# The release date as the changelog writes it, and as the moment the manual
# pages carry (so that they do not change with the day of the build).
execute_process(COMMAND date -u -d ${TOLVANE_RELEASE_DATE} -R
                OUTPUT_VARIABLE TOLVANE_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date -u -d ${TOLVANE_RELEASE_DATE} +%s
                OUTPUT_VARIABLE tolvane_release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

if(TARGET tolvane-console)
  install(FILES ${tolvane_packaging}/${TOLVANE_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT tolvane-console)
  install(FILES ${tolvane_packaging}/icons/${TOLVANE_APP_ID}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT tolvane-console)
  foreach(png ${TOLVANE_ICON_PNGS})
    string(REGEX MATCH "-([0-9]+)\\.png$" size_suffix ${png})
    set(size ${CMAKE_MATCH_1})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${TOLVANE_APP_ID}.png COMPONENT tolvane-console)
  endforeach()
  set(TOLVANE_METAINFO_BINARIES)
  foreach(program ${TOLVANE_PROGRAMS})
    string(APPEND TOLVANE_METAINFO_BINARIES "    <binary>${program}</binary>\n")
  endforeach()
  string(STRIP "${TOLVANE_METAINFO_BINARIES}" TOLVANE_METAINFO_BINARIES)
  set(TOLVANE_METAINFO_BINARIES "    ${TOLVANE_METAINFO_BINARIES}")
  configure_file(${tolvane_packaging}/${TOLVANE_APP_ID}.metainfo.xml.in
                 ${tolvane_generated}/${TOLVANE_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${tolvane_generated}/${TOLVANE_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT tolvane-console)
endif()

# Manual pages from each program's --help, compressed as Debian wants them.
# AUTO builds them where help2man is installed.
set(TOLVANE_MANPAGES AUTO CACHE STRING "Manual pages with help2man: AUTO (where found), ON, OFF")
set_property(CACHE TOLVANE_MANPAGES PROPERTY STRINGS AUTO ON OFF)
set(TOLVANE_MANPAGES_BUILT OFF)
if(NOT TOLVANE_MANPAGES STREQUAL "OFF" AND NOT CMAKE_CROSSCOMPILING)
  find_program(TOLVANE_HELP2MAN help2man)
  find_program(TOLVANE_GZIP gzip)
  if(TOLVANE_HELP2MAN AND TOLVANE_GZIP)
    set(TOLVANE_MANPAGES_BUILT ON)
  elseif(TOLVANE_MANPAGES STREQUAL "ON")
    message(FATAL_ERROR "TOLVANE_MANPAGES is ON but help2man or gzip is missing")
  else()
    message(STATUS "help2man not found: no manual pages")
  endif()
endif()
if(TOLVANE_MANPAGES_BUILT)
  set(tolvane-console_summary "test console for the Tolvane")
  set(tolvane-sim_summary "a simulated Tolvane on a pseudo-terminal")
  set(tolvane_summary "the Tolvane's commands from the command line")
  set(pages)
  foreach(program ${TOLVANE_PROGRAMS})
    set(page ${tolvane_generated}/man/${program}.1)
    set(include ${tolvane_packaging}/man/${program}.h2m)
    add_custom_command(
      OUTPUT ${page}.gz
      # The console's --help needs no display.
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
              SOURCE_DATE_EPOCH=${tolvane_release_epoch} ${TOLVANE_HELP2MAN} --no-info
              --name=${${program}_summary} --version-string=${PROJECT_VERSION}
              --include=${include} --output=${page} $<TARGET_FILE:${program}>
      COMMAND ${TOLVANE_GZIP} -9nf ${page}
      DEPENDS ${program} ${include}
      COMMENT "Manual page of ${program}"
      VERBATIM)
    list(APPEND pages ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT ${${program}_component})
  endforeach()
  add_custom_target(tolvane_manpages ALL DEPENDS ${pages})
endif()

if(TOLVANE_TESTS)
  # An install into a scratch prefix holds exactly the expected files, and so
  # does each package's component installed alone.
  set(TOLVANE_PACKAGES tolvane)
  if(TARGET tolvane-console)
    list(APPEND TOLVANE_PACKAGES tolvane-console)
  endif()
  set(tolvane_python_check)
  if(TARGET _tolvane)
    list(APPEND TOLVANE_PACKAGES python3-tolvane)
    set(tolvane_python_check -DPYTHON_DIR=${TOLVANE_PYTHON_INSTALL_DIR}
                             -DPYTHON_MODULE=$<TARGET_FILE_NAME:_tolvane>
                             -DVERSION=${PROJECT_VERSION})
  endif()
  add_test(NAME install.files
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DPREFIX=${PROJECT_BINARY_DIR}/install-check
                   -DEXPECTED=${tolvane_packaging}/installed-files.txt
                   "-DPROGRAMS=${TOLVANE_PROGRAMS}" -DMANPAGES=${TOLVANE_MANPAGES_BUILT}
                   "-DPACKAGES=${TOLVANE_PACKAGES}" ${tolvane_python_check}
                   "-DMULTIARCH=$<$<BOOL:${CMAKE_LIBRARY_ARCHITECTURE}>:${CMAKE_LIBRARY_ARCHITECTURE}/>"
                   -P ${PROJECT_SOURCE_DIR}/cmake/InstallCheck.cmake)
  set_tests_properties(install.files PROPERTIES LABELS install)
  # Every program says the project's version (Qt may add a note on stderr).
  foreach(program ${TOLVANE_PROGRAMS})
    add_test(NAME install.version.${program} COMMAND ${program} --version)
    string(REPLACE "." "\\." version_pattern ${PROJECT_VERSION})
    set_tests_properties(
      install.version.${program}
      PROPERTIES LABELS install ENVIRONMENT QT_QPA_PLATFORM=offscreen
                 PASS_REGULAR_EXPRESSION "(^|\n)${program} ${version_pattern}\n")
  endforeach()
  # The desktop files pass their validators (where installed).
  find_program(TOLVANE_DESKTOP_FILE_VALIDATE desktop-file-validate)
  find_program(TOLVANE_APPSTREAMCLI appstreamcli)
  if(TARGET tolvane-console AND TOLVANE_DESKTOP_FILE_VALIDATE)
    add_test(NAME install.desktop-entry
             COMMAND ${TOLVANE_DESKTOP_FILE_VALIDATE} ${tolvane_packaging}/${TOLVANE_APP_ID}.desktop)
    # Any output is a warning or a hint; the entry must have none.
    set_tests_properties(install.desktop-entry PROPERTIES LABELS install FAIL_REGULAR_EXPRESSION ".")
  endif()
  if(TARGET tolvane-console AND TOLVANE_APPSTREAMCLI)
    add_test(NAME install.metainfo
             COMMAND ${TOLVANE_APPSTREAMCLI} validate --no-net --explain
                     ${tolvane_generated}/${TOLVANE_APP_ID}.metainfo.xml)
    # Errors fail the validator; warnings and infos are shown as "W:" and "I:".
    set_tests_properties(install.metainfo PROPERTIES LABELS install
                                                     FAIL_REGULAR_EXPRESSION "(^|\n)[EWI]: ")
  endif()
endif()
