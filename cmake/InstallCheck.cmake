# cmake -DBUILD_DIR=... -DPREFIX=... -DEXPECTED=... -DPROGRAMS=a;b -DMANPAGES=ON|OFF
#       -DMULTIARCH=x86_64-linux-gnu/ (or empty) -DPACKAGES=tolvane;tolvane-console
#       [-DPYTHON_DIR=lib/python3/dist-packages -DPYTHON_MODULE=_tolvane.*.so -DVERSION=1.1.5]
#       -P InstallCheck.cmake
# Installs the build into a scratch PREFIX and fails unless it holds exactly
# the files EXPECTED lists for the programs built (and their manual pages
# where they were made); then installs each of PACKAGES (an install
# component, one Debian package each) alone, which must hold exactly the
# files EXPECTED gives that package ("in:PACKAGE", by default "tolvane").
cmake_minimum_required(VERSION 3.25)

set(expected)
file(STRINGS ${EXPECTED} lines REGEX "^[^#]")
foreach(line ${lines})
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(POP_FRONT fields path)
  string(REPLACE "<multiarch>/" "${MULTIARCH}" path "${path}")
  # The Python package's files ("python"), where it was built.
  string(REPLACE "<python3>" "${PYTHON_DIR}" path "${path}")
  string(REPLACE "<module>" "${PYTHON_MODULE}" path "${path}")
  string(REPLACE "<version>" "${VERSION}" path "${path}")
  set(wanted TRUE)
  set(package tolvane)
  foreach(need ${fields})
    if(need MATCHES "^in:(.+)$")
      set(package ${CMAKE_MATCH_1})
    elseif(need STREQUAL "python")
      if(NOT PYTHON_DIR)
        set(wanted FALSE)
      endif()
    elseif(need STREQUAL "man")
      if(NOT MANPAGES)
        set(wanted FALSE)
      endif()
    elseif(NOT need IN_LIST PROGRAMS)
      set(wanted FALSE)
    endif()
  endforeach()
  if(wanted)
    list(APPEND expected ${path})
    list(APPEND expected_${package} ${path})
  endif()
endforeach()

# Installs into `prefix` (the component alone when given) and compares.
function(check_install what prefix expected_files)
  file(REMOVE_RECURSE ${prefix})
  set(component)
  if(NOT what STREQUAL "all")
    set(component --component ${what})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${component}
                  OUTPUT_QUIET RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "install (${what}) into ${prefix} failed: ${result}")
  endif()
  file(GLOB_RECURSE installed LIST_DIRECTORIES FALSE RELATIVE ${prefix} ${prefix}/*)
  list(SORT expected_files)
  list(SORT installed)
  set(missing ${expected_files})
  list(REMOVE_ITEM missing ${installed})
  set(extra ${installed})
  list(REMOVE_ITEM extra ${expected_files})
  if(missing OR extra)
    list(JOIN missing "\n  " missing_text)
    list(JOIN extra "\n  " extra_text)
    message(FATAL_ERROR "installed files (${what}) differ\nmissing:\n  ${missing_text}\n"
                        "unexpected:\n  ${extra_text}")
  endif()
  list(LENGTH installed count)
  message(STATUS "${what}: ${count} files installed as expected")
  file(REMOVE_RECURSE ${prefix})
endfunction()

check_install(all ${PREFIX} "${expected}")
foreach(package ${PACKAGES})
  check_install(${package} ${PREFIX}-${package} "${expected_${package}}")
endforeach()
