# The release form of one installed binary: stripped, its debug information in
# <file>.debug beside it, linked by name and checksum (.gnu_debuglink) so that
# a debugger finds it in the same folder.
#
# The debug file is made once per build of the binary, in the build tree
# (KIT_STAGE), so that the stripped file (component "kit") and the debug file
# (component "debug", its own package) match whichever is installed first.
# In: KIT_MODE (strip or debug), KIT_FILE (the installed file), KIT_SOURCE (the
# built file), KIT_STAGE (folder for the debug file), KIT_OBJCOPY.
if(NOT KIT_OBJCOPY)
  message(FATAL_ERROR "no objcopy for ${KIT_FILE}")
endif()
get_filename_component(name "${KIT_FILE}" NAME)
get_filename_component(dir "${KIT_FILE}" DIRECTORY)
set(staged "${KIT_STAGE}/${name}.debug")

function(kit_objcopy)
  execute_process(COMMAND "${KIT_OBJCOPY}" ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${KIT_OBJCOPY} ${ARGN}: ${err}")
  endif()
endfunction()

if(NOT EXISTS "${staged}" OR "${KIT_SOURCE}" IS_NEWER_THAN "${staged}")
  file(MAKE_DIRECTORY "${KIT_STAGE}")
  # Written under a name of its own and renamed: two installs at once (the
  # tests) never see half a file.
  string(RANDOM LENGTH 8 tag)
  kit_objcopy(--only-keep-debug "${KIT_SOURCE}" "${staged}.${tag}")
  file(RENAME "${staged}.${tag}" "${staged}")
endif()

if(KIT_MODE STREQUAL "strip")
  # The link holds the debug file's name (without folder) and its CRC.
  kit_objcopy(--strip-unneeded "--add-gnu-debuglink=${staged}" "${KIT_FILE}")
  message(STATUS "Stripped: ${KIT_FILE}")
else()
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${staged}" "${dir}/${name}.debug")
  file(CHMOD "${dir}/${name}.debug" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Debug information: ${dir}/${name}.debug")
endif()
