# Strips one installed binary and keeps its debug information beside it:
# KIT_FILE.debug holds the debug sections, KIT_FILE links to it by name and
# checksum (.gnu_debuglink), so a debugger finds it in the same folder.
# In: KIT_FILE, KIT_OBJCOPY.
if(NOT KIT_OBJCOPY)
  message(FATAL_ERROR "no objcopy for stripping ${KIT_FILE}")
endif()
get_filename_component(dir "${KIT_FILE}" DIRECTORY)
get_filename_component(name "${KIT_FILE}" NAME)
set(debug "${name}.debug")
# objcopy writes the debug link with the name as given: run it in the folder.
foreach(args IN ITEMS "--only-keep-debug;${name};${debug}" "--strip-unneeded;--add-gnu-debuglink=${debug};${name}")
  execute_process(COMMAND "${KIT_OBJCOPY}" ${args} WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${KIT_OBJCOPY} ${args} failed in ${dir}")
  endif()
endforeach()
file(CHMOD "${dir}/${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Stripped: ${KIT_FILE} (debug information in ${debug})")
