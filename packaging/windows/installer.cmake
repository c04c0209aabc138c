# valdoria_add_installer(<target> LAUNCHER <file> CONFIG <config.json> OUTPUT <setup.exe>
#                        [DEPENDS <targets or files>...] [WEBVIEW2_LOADER <dll>])
#
# The launcher's NSIS installer (launcher.nsi): a copy of LAUNCHER whose bundle type marker says
# "NSS", so that the installed launcher asks for the "-nsis" platform of a release, packed with
# makensis. Product name, version, identifier and publisher come from the configuration that was
# compiled into the launcher. With WEBVIEW2_LOADER, Microsoft's loader DLL is installed beside it.
set(VALDORIA_INSTALLER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/launcher.nsi)

function(valdoria_add_installer target)
  cmake_parse_arguments(ARG "" "LAUNCHER;CONFIG;OUTPUT;WEBVIEW2_LOADER" "DEPENDS" ${ARGN})
  find_program(MAKENSIS makensis REQUIRED)
  get_filename_component(config "${ARG_CONFIG}" ABSOLUTE)
  file(READ "${config}" text)
  string(JSON product GET "${text}" productName)
  string(JSON version GET "${text}" version)
  string(JSON identifier GET "${text}" identifier)
  string(JSON publisher GET "${text}" package authors)
  # Windows' version resource holds four numbers: the release's three, and 0.
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    message(FATAL_ERROR "${config}: version `${version}` does not begin with three numbers")
  endif()
  set(file_version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${config}")

  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(defines -DPRODUCT=${product} -DVERSION=${version} -DFILE_VERSION=${file_version}
              -DIDENTIFIER=${identifier} -DPUBLISHER=${publisher} -DLAUNCHER=${work}/valdoria-launcher.exe
              -DICON=${PROJECT_SOURCE_DIR}/icons/icon.ico -DOUTFILE=${ARG_OUTPUT})
  if(ARG_WEBVIEW2_LOADER)
    list(APPEND defines -DWEBVIEW2_LOADER=${ARG_WEBVIEW2_LOADER})
  endif()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
    COMMAND valdoria-bundle-type ${ARG_LAUNCHER} ${work}/valdoria-launcher.exe NSS
    COMMAND ${MAKENSIS} -V2 -WX ${defines} ${VALDORIA_INSTALLER_SCRIPT}
    DEPENDS ${ARG_LAUNCHER} ${ARG_DEPENDS} ${ARG_WEBVIEW2_LOADER} ${VALDORIA_INSTALLER_SCRIPT} ${config}
            valdoria-bundle-type ${PROJECT_SOURCE_DIR}/icons/icon.ico
    COMMENT "Building the NSIS installer ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${ARG_OUTPUT})
endfunction()
