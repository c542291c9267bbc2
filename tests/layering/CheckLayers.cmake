# Every quoted include of a layer's sources names a header of that layer or
# of one below it: the house's arrows point down. The targets' include
# folders already refuse most wrong includes; this also catches a path
# written out ("../console/Unit1.h") and keeps the simulator to the command
# codes. Run as: cmake -DROOT=<source folder> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)

# What each folder may include from, itself first.
set(may_serial serial)
set(may_protocol protocol serial)
set(may_trace trace protocol serial)
set(may_simulator simulator protocol)
set(may_device device protocol serial trace simulator)
set(may_console console device protocol serial trace)
set(may_cli cli device protocol serial trace)
# Of a folder below, only these headers (all of them when none are listed).
set(only_simulator_protocol Codes.h)
set(only_device_simulator Simulator.h)

set(folders serial protocol trace simulator device console cli)

# Which folders hold a header of each name.
foreach(folder IN LISTS folders)
  file(GLOB headers RELATIVE ${ROOT}/${folder} ${ROOT}/${folder}/*.h)
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER "${header}" key)
    list(APPEND holders_${key} ${folder})
  endforeach()
endforeach()

set(faults "")
foreach(folder IN LISTS folders)
  file(GLOB sources ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" name "${line}")
      file(RELATIVE_PATH shown ${ROOT} ${source})
      if(name MATCHES "[/\\\\]")
        list(APPEND faults "${shown}: \"${name}\" reaches into another folder by path")
        continue()
      endif()
      string(MAKE_C_IDENTIFIER "${name}" key)
      if(NOT DEFINED holders_${key})
        continue() # a generated header (Version.h) or a system one
      endif()
      set(allowed FALSE)
      foreach(holder IN LISTS holders_${key})
        if(holder IN_LIST may_${folder})
          if(NOT holder STREQUAL folder AND DEFINED only_${folder}_${holder})
            if(NOT name IN_LIST only_${folder}_${holder})
              continue()
            endif()
          endif()
          set(allowed TRUE)
        endif()
      endforeach()
      if(NOT allowed)
        list(APPEND faults "${shown}: \"${name}\" is in ${holders_${key}}, above or beside ${folder}/")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes that point up or sideways:\n  ${text}")
endif()
message(STATUS "every include points down")
