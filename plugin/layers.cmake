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
if(NOT PLUGIN_DIR)
  set(PLUGIN_DIR "${CMAKE_CURRENT_LIST_DIR}")
endif()
get_filename_component(PLUGIN_DIR "${PLUGIN_DIR}" ABSOLUTE)

set(PLUGIN_LAYER_FOLDERS base hw core items)
set(PLUGIN_LAYER_base)
set(PLUGIN_LAYER_hw base)
set(PLUGIN_LAYER_core base hw)
set(PLUGIN_LAYER_items base hw core)

set(upward "")
foreach(folder IN LISTS PLUGIN_LAYER_FOLDERS)
  file(GLOB files "${PLUGIN_DIR}/${folder}/*.h" "${PLUGIN_DIR}/${folder}/*.cpp")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" used "${line}")
      if(NOT used IN_LIST PLUGIN_LAYER_FOLDERS OR used STREQUAL folder OR used IN_LIST PLUGIN_LAYER_${folder})
        continue()
      endif()
      file(RELATIVE_PATH name "${PLUGIN_DIR}" "${f}")
      string(APPEND upward "\n  ${name}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(upward)
  message(FATAL_ERROR "plugin: an include reaches up a layer (see plugin/layers.cmake):${upward}")
endif()
