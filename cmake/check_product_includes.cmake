# Checks the products' include paths (run by CTest, label layout):
# - every folder on a product target's include path (PATHS/<target>.used, as
#   the compiler gets it) is one of those product_options allowed it
#   (PATHS/<target>.allowed): seam/, common/ and the target's own folder;
# - each include root of ROOTS holds the one folder it is named for;
# - no product source names a header by a relative path that leaves its
#   folder ("../"), which no include path would stop.
cmake_minimum_required(VERSION 3.25)

file(GLOB used_files "${PATHS}/*.used")
if(NOT used_files)
  message(FATAL_ERROR "no product include paths under ${PATHS}")
endif()
set(faults "")
foreach(used_file IN LISTS used_files)
  get_filename_component(target "${used_file}" NAME_WE)
  file(STRINGS "${used_file}" used)
  file(STRINGS "${PATHS}/${target}.allowed" allowed)
  foreach(dir IN LISTS used)
    if(NOT dir IN_LIST allowed)
      string(APPEND faults "${target}: ${dir} is on the include path\n")
    endif()
  endforeach()
endforeach()

file(GLOB roots LIST_DIRECTORIES true "${ROOTS}/*")
foreach(root IN LISTS roots)
  get_filename_component(name "${root}" NAME)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
  if(NOT entries STREQUAL name)
    string(APPEND faults "include root ${root} holds ${entries}, not ${name} alone\n")
  endif()
endforeach()

file(GLOB_RECURSE sources "${SOURCE}/common/*" "${SOURCE}/flashpilot/*" "${SOURCE}/plugin/*" "${SOURCE}/seam/*")
list(FILTER sources INCLUDE REGEX "\\.(h|cpp)$")
foreach(src IN LISTS sources)
  file(STRINGS "${src}" climbs REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
  if(climbs)
    file(RELATIVE_PATH rel "${SOURCE}" "${src}")
    string(APPEND faults "${rel}: ${climbs}\n")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "product include paths:\n${faults}")
endif()
message(STATUS "product include paths: seam/, common/ and each target's own folder")
