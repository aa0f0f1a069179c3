# Brings the virtual board of another tree of the same width up to date and
# puts its library into this tree's dist folder (called at build time by the
# target vboard_from_tree of board/CMakeLists.txt):
#   cmake -DSOURCE=<source> -DPRESET=<preset> -DTREE=<its tree> -DBITS=<32|64>
#         -DOUT=<dist>/libvboard.so -P board_from.cmake
# The other tree is configured with its preset first if it was never
# generated, so that building one tree alone works from a fresh checkout.
# The copy is only written when the library changed: what links it is then
# relinked, and nothing else. With -DCHECK=ON it builds nothing and fails when
# the copy is not the other tree's library (the test board.from_tree).
foreach(var SOURCE PRESET TREE BITS OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "board_from.cmake: ${var} is not set")
  endif()
endforeach()

function(build_board)
  # Two trees that share one board (the sanitizer and the fuzz tree of a
  # width) may be built at the same time: one builds it, the other waits.
  file(MAKE_DIRECTORY "${TREE}")
  file(LOCK "${TREE}/vboard-share.lock" GUARD FUNCTION TIMEOUT 3600 RESULT_VARIABLE locked)
  if(NOT locked EQUAL 0)
    message(FATAL_ERROR "cannot lock ${TREE}/vboard-share.lock: ${locked}")
  endif()
  if(NOT EXISTS "${TREE}/build.ninja")
    message(STATUS "Configuring ${TREE} (preset ${PRESET}) for its virtual board")
    execute_process(COMMAND "${CMAKE_COMMAND}" --preset "${PRESET}" WORKING_DIRECTORY "${SOURCE}"
                    OUTPUT_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "configuring the preset ${PRESET} failed (${rc})")
    endif()
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${TREE}" --target vboard RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the virtual board in ${TREE} failed (${rc})")
  endif()
endfunction()

if(NOT CHECK)
  build_board()
endif()

# The tree names its board library and its width (written when it is generated).
set(info "${TREE}/board/vboard-file.txt")
if(NOT EXISTS "${info}")
  message(FATAL_ERROR "${TREE} does not build a shared virtual board (no ${info})")
endif()
file(STRINGS "${info}" lines)
list(GET lines 0 library)
list(GET lines 1 bits)
if(NOT bits EQUAL BITS)
  message(FATAL_ERROR "the board of ${TREE} is ${bits}-bit, this tree is ${BITS}-bit")
endif()

if(CHECK)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${library}" "${OUT}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OUT} is not the board of ${TREE} (${library}): build this tree again")
  endif()
  message(STATUS "${OUT} is the board of ${TREE}")
else()
  file(COPY_FILE "${library}" "${OUT}" ONLY_IF_DIFFERENT)
endif()
