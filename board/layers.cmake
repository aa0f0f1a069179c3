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
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/include_layers.cmake")
if(NOT BOARD_DIR)
  set(BOARD_DIR "${CMAKE_CURRENT_LIST_DIR}")
endif()
get_filename_component(BOARD_DIR "${BOARD_DIR}" ABSOLUTE)

set(BOARD_LAYER_FOLDERS machine layout nvram devices firmware testdata abi)
set(LAYER_machine)
set(LAYER_layout)
set(LAYER_nvram machine)
set(LAYER_devices machine layout nvram)
set(LAYER_firmware machine layout nvram devices)
set(LAYER_testdata machine layout nvram devices firmware)
set(LAYER_abi machine)

check_include_layers(board "${BOARD_DIR}" ${BOARD_LAYER_FOLDERS})
