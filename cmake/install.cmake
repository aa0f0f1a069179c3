# The installed kit.
#
# Linux: the tools load the plug-in and the update library from their own
# folder, so tools and libraries live together in lib/tweaklink/ (RUNPATH
# $ORIGIN) and bin/ holds relative links to the tools; man pages and bash
# completions go to share/. Windows: the product DLLs in the prefix's root.
#
# The installed files are the release form: stripped, with their debug
# information in <file>.debug beside them (found through .gnu_debuglink). The
# build tree's dist/ keeps the unstripped files the tests debug.
option(KIT_STRIP "strip the installed binaries, keeping their debug information beside them" ON)
set(KIT_LIBDIR "lib/tweaklink")

# Files of the dist folder that are not part of the kit: the test hosts, and
# the test PIOX.dll with the virtual board inside. On a real machine PIOX.dll
# is the driver's; the tools load the one beside them, so a stand-in in the
# kit would put the virtual board in front of the hardware. dialhub.dll is
# part of it: tweakctl.exe links it as its host library.
set(KIT_WINDOWS_EXCLUDE PIOX plugin_host_test flash_host_test)

# Installs one dist artifact (called from dist_artifact).
function(kit_install target)
  if(FUZZ OR SANITIZE)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(WIN32)
    # The 64-bit kit has no tweakctl.exe, so no host library either.
    if(target IN_LIST KIT_WINDOWS_EXCLUDE OR (target STREQUAL "dialhub" AND BITS EQUAL 64))
      return()
    endif()
    set(dest ".")
  else()
    set(dest "${KIT_LIBDIR}")
    # Everything the tools load sits in one folder: the folder itself is the
    # only search path, in the build tree's dist/ and in the prefix alike.
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION "${dest}" COMPONENT kit
                            LIBRARY DESTINATION "${dest}" COMPONENT kit)
  if(KIT_STRIP)
    foreach(mode strip debug)
      set(component kit)
      if(mode STREQUAL "debug")
        set(component debug)
      endif()
      install(CODE "set(KIT_MODE ${mode})
set(KIT_FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dest}/$<TARGET_FILE_NAME:${target}>\")
set(KIT_SOURCE \"$<TARGET_FILE:${target}>\")
set(KIT_STAGE \"${CMAKE_BINARY_DIR}/kit-debug\")
set(KIT_OBJCOPY \"${CMAKE_OBJCOPY}\")
include(\"${CMAKE_SOURCE_DIR}/cmake/strip_keep_debug.cmake\")" COMPONENT ${component})
    endforeach()
  endif()
  if(type STREQUAL "EXECUTABLE" AND NOT WIN32)
    install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
file(CREATE_LINK \"../${KIT_LIBDIR}/${target}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${target}\" SYMBOLIC)"
            COMPONENT kit)
    kit_tool_docs(${target})
  endif()
endfunction()

# Man page (from the tool's own --help, by help2man) and bash completion of a
# Linux tool.
find_program(HELP2MAN help2man)
set(KIT_SUMMARY_tweakctl "list, read and change the board's tuning items")
set(KIT_SUMMARY_flashctl "validate, write and read the board's firmware")
set(KIT_SUMMARY_boardctl "the virtual board's console")
function(kit_tool_docs tool)
  if(HELP2MAN)
    set(page "${CMAKE_BINARY_DIR}/man/man1/${tool}.1.gz")
    add_custom_command(OUTPUT "${page}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man/man1"
      COMMAND bash "${CMAKE_SOURCE_DIR}/cmake/manpage.sh" $<TARGET_FILE:${tool}> "${page}"
              "${PROJECT_VERSION}" "${KIT_SUMMARY_${tool}}"
      DEPENDS ${tool} "${CMAKE_SOURCE_DIR}/cmake/manpage.sh"
      COMMENT "Man page of ${tool}" VERBATIM)
    add_custom_target(${tool}_man ALL DEPENDS "${page}")
    install(FILES "${page}" DESTINATION share/man/man1 COMPONENT kit)
  else()
    message(STATUS "help2man not found: no man page of ${tool}")
  endif()
  install(FILES "${CMAKE_SOURCE_DIR}/tools/completions/tweaklink.bash"
          DESTINATION share/bash-completion/completions RENAME ${tool} COMPONENT kit)
endfunction()

# Packages: a .deb of the Linux tools (i386 from the 32-bit tree, which has
# all three tools; amd64 from the 64-bit tree) and a .zip of the Windows kit.
# Built with `cmake --build --preset <preset> --target package`.
set(KIT_MAINTAINER "tweaklink developers <tweaklink@localhost>" CACHE STRING "maintainer named in the packages")
set(CPACK_PACKAGE_NAME "tweaklink")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${VERSION_COMPANY_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "board tuning plug-in, firmware update library and their tools")
set(CPACK_PACKAGE_CONTACT "${KIT_MAINTAINER}")
set(CPACK_STRIP_FILES OFF)  # stripped by the install rules, debug information kept
# Two parts: the kit, and the debug information of its binaries, which the
# .deb carries in a package of its own (tweaklink-dbg) and the .zip beside the
# DLLs.
set(CPACK_COMPONENTS_ALL kit debug)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "tweaklink-${PROJECT_VERSION}-${DIST_NAME}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # Each kit's README names its own files only.
  set(KIT_FLASHCTL_LINES "flashctl.exe       shows the installed firmware, plans, validates and writes
                   a capsule with the update library beside it")
  if(BITS EQUAL 32)
    set(KIT_FILE_LIST "tweaklink32.dll    the board's tuning plug-in
flashpilot32.dll   the firmware update library for 32-bit update hosts
tweakctl.exe       lists, reads and changes the plug-in's items
dialhub.dll        the host library tweakctl.exe registers the items with
${KIT_FLASHCTL_LINES}")
    set(KIT_APPLICATIONS "the tuning application and the update application")
    set(KIT_COPY_STEP "the DLLs into the folder of the application that loads them,
   replacing the old ones: tweaklink32.dll into the tuning application's
   plug-in folder, flashpilot32.dll into the 32-bit update application's
   folder")
    set(KIT_DIALHUB_NOTE " The tuning application has
   its own dialhub.dll: do not replace it with the one of this kit.")
    set(KIT_DRIVER_STEP "The DLLs reach the hardware through the board maker's driver library
   PIOX.dll, and the plug-in registers its items with the application's
   dialhub.dll; both come with the applications and are not part of this
   kit.")
    set(KIT_EXAMPLES "       tweakctl list
       tweakctl get \"BCLK Frequency\"
       flashctl info
       flashctl plan NEW.CAP
       flashctl update NEW.CAP")
    set(KIT_TRACE ", \"tweakctl trace\"")
  else()
    set(KIT_FILE_LIST "flashpilot64.dll   the firmware update library for 64-bit update hosts
${KIT_FLASHCTL_LINES}")
    set(KIT_APPLICATIONS "the update application")
    set(KIT_COPY_STEP "flashpilot64.dll into the 64-bit update application's folder,
   replacing the old one")
    set(KIT_DIALHUB_NOTE "")
    set(KIT_DRIVER_STEP "The library reaches the hardware through the board maker's driver
   library PIOX.dll, which comes with the application and is not part of
   this kit.")
    set(KIT_EXAMPLES "       flashctl info
       flashctl plan NEW.CAP
       flashctl update NEW.CAP")
    set(KIT_TRACE "")
  endif()
  set(KIT_README "${CMAKE_BINARY_DIR}/README-Windows.txt")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/README-Windows.txt.in" "${KIT_README}" @ONLY NEWLINE_STYLE CRLF)
  if(NOT FUZZ AND NOT SANITIZE)
    install(FILES "${KIT_README}" DESTINATION "." COMPONENT kit)
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  if(BITS EQUAL 32)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # Depends is computed by dpkg-shlibdeps from what the binaries need
  # (libsodium of the board's signing, the C++ run time, ...); the
  # libraries of our own it finds beside the tools through their RUNPATH.
  # The debug package holds debug information only.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_DEBUG_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tweakctl, flashctl and boardctl with the tuning plug-in, the
 firmware update library and the virtual board they run on.")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_KIT_PACKAGE_NAME tweaklink)
  set(CPACK_DEBIAN_KIT_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME tweaklink-dbg)
  set(CPACK_DEBIAN_DEBUG_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "tweaklink (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEBUG_DESCRIPTION "debug information of the tweaklink tools and libraries
 Beside each binary of the tweaklink package, linked by .gnu_debuglink.")
endif()
if(NOT FUZZ AND NOT SANITIZE)
  include(CPack)
endif()
