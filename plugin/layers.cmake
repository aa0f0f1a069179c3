# The plug-in's layers, from the bottom up. A file includes from its own
# folder and from the folders below it, never from one above, so that no two
# folders include each other:
#   base/    the plug-in's own runtime: traces, the arena, the request record
#   hw/      one unit per hardware channel
#   core/    the item model, the registration chains and the process record
#   items/   one unit per item group
# Included by plugin/CMakeLists.txt (configuring fails on an include that
# reaches up) and run by the test plugin.layers:
#   cmake -DPLUGIN_DIR=plugin -P plugin/layers.cmake
cmake_policy(SET CMP0057 NEW)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/include_layers.cmake")
if(NOT PLUGIN_DIR)
  set(PLUGIN_DIR "${CMAKE_CURRENT_LIST_DIR}")
endif()
get_filename_component(PLUGIN_DIR "${PLUGIN_DIR}" ABSOLUTE)

set(PLUGIN_LAYER_FOLDERS base hw core items)
set(LAYER_base)
set(LAYER_hw base)
set(LAYER_core base hw)
set(LAYER_items base hw core)

check_include_layers(plugin "${PLUGIN_DIR}" ${PLUGIN_LAYER_FOLDERS})
