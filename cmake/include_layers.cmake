# check_include_layers(WHAT DIR FOLDER...): the folders of DIR, from the
# bottom up, and for each FOLDER the list variable LAYER_<FOLDER> naming the
# folders it may include from besides its own. A file includes from its own
# folder and from those, never from another of the folders: configuring (or
# running the script) fails with every include that reaches up.
function(check_include_layers what dir)
  set(folders ${ARGN})
  set(upward "")
  foreach(folder IN LISTS folders)
    file(GLOB files "${dir}/${folder}/*.h" "${dir}/${folder}/*.cpp")
    foreach(f IN LISTS files)
      file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" used "${line}")
        if(NOT used IN_LIST folders OR used STREQUAL folder OR used IN_LIST LAYER_${folder})
          continue()
        endif()
        file(RELATIVE_PATH name "${dir}" "${f}")
        string(APPEND upward "\n  ${name}: ${line}")
      endforeach()
    endforeach()
  endforeach()
  if(upward)
    message(FATAL_ERROR "${what}: an include reaches up a layer (see ${what}/layers.cmake):${upward}")
  endif()
endfunction()
