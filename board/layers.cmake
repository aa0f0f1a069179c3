# The board's layers, from the bottom up. A file includes from its own folder
# and from the folders below it, never from one above, so that no two folders
# include each other:
#   machine/   the virtual machine's core (bus, memory, clock, board state)
#   layout/    the places in the flash chip that every layer reads
#   nvram/     the firmware's variable store, which devices and firmware both
#              keep settings in
#   devices/   the board's hardware
#   firmware/  the firmware that runs on the hardware
#   testdata/  the flash images and capsules made for the board and its tests
#   abi/       the platform libraries' stand-ins over the machine
# Included by board/CMakeLists.txt (configuring fails on an include that
# reaches up) and run by the test board.layers:
#   cmake -DBOARD_DIR=board -P board/layers.cmake
cmake_policy(SET CMP0057 NEW)
if(NOT BOARD_DIR)
  set(BOARD_DIR "${CMAKE_CURRENT_LIST_DIR}")
endif()
get_filename_component(BOARD_DIR "${BOARD_DIR}" ABSOLUTE)

set(BOARD_LAYER_FOLDERS machine layout nvram devices firmware testdata abi)
set(BOARD_LAYER_machine)
set(BOARD_LAYER_layout)
set(BOARD_LAYER_nvram machine)
set(BOARD_LAYER_devices machine layout nvram)
set(BOARD_LAYER_firmware machine layout nvram devices)
set(BOARD_LAYER_testdata machine layout nvram devices firmware)
set(BOARD_LAYER_abi machine)

set(upward "")
foreach(folder IN LISTS BOARD_LAYER_FOLDERS)
  file(GLOB files "${BOARD_DIR}/${folder}/*.h" "${BOARD_DIR}/${folder}/*.cpp")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" used "${line}")
      if(NOT used IN_LIST BOARD_LAYER_FOLDERS OR used STREQUAL folder OR used IN_LIST BOARD_LAYER_${folder})
        continue()
      endif()
      file(RELATIVE_PATH name "${BOARD_DIR}" "${f}")
      string(APPEND upward "\n  ${name}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(upward)
  message(FATAL_ERROR "board: an include reaches up a layer (see board/layers.cmake):${upward}")
endif()
