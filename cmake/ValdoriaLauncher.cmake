# valdoria_add_launcher(<target> CONFIG <file> EMBEDDED <library> [OUTPUT_DIRECTORY <dir>])
#
# A launcher executable with a configuration of its own compiled in: the release launcher, or a
# test build whose endpoint and key point at a local server. <library> holds what the build
# generates from the configuration, its page folder (named by "pageFolder", relative to the
# configuration file) and the emblem.
function(valdoria_add_launcher target)
  cmake_parse_arguments(ARG "" "CONFIG;EMBEDDED;OUTPUT_DIRECTORY" "" ${ARGN})
  get_filename_component(config "${ARG_CONFIG}" ABSOLUTE)
  file(READ "${config}" text)
  string(JSON page ERROR_VARIABLE error GET "${text}" pageFolder)
  if(error)
    message(FATAL_ERROR "${config}: missing key `pageFolder`")
  endif()
  get_filename_component(config_dir "${config}" DIRECTORY)
  get_filename_component(page "${page}" ABSOLUTE BASE_DIR "${config_dir}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${config}")

  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${ARG_EMBEDDED})
  file(GLOB page_files CONFIGURE_DEPENDS ${page}/*)
  add_custom_command(
    OUTPUT ${gen}/launcher_config.cpp
    COMMAND valdoria-gen-config ${config} ${gen}/launcher_config.cpp
    DEPENDS valdoria-gen-config ${config}
    COMMENT "Compiling in ${config}")
  add_custom_command(
    OUTPUT ${gen}/asset_table.cpp
    COMMAND valdoria-gen-assets ${page} ${gen}/asset_table.cpp
    DEPENDS valdoria-gen-assets ${page_files}
    COMMENT "Compressing ${page} into the asset table")
  add_custom_command(
    OUTPUT ${gen}/window_icon.cpp
    COMMAND valdoria-gen-icons --window-icon ${gen}/window_icon.cpp
    DEPENDS valdoria-gen-icons
    COMMENT "Rendering the default window icon")

  add_library(${ARG_EMBEDDED} STATIC
    ${PROJECT_SOURCE_DIR}/src/shell/context.cpp
    ${gen}/launcher_config.cpp
    ${gen}/asset_table.cpp
    ${gen}/window_icon.cpp)
  target_link_libraries(${ARG_EMBEDDED} PUBLIC valdoria_core)

  # The executable needs the window shell of the target system; without one (yet), only the
  # embedded library is made, for the tests.
  if(NOT TARGET valdoria_platform)
    return()
  endif()
  add_executable(${target} ${PROJECT_SOURCE_DIR}/src/main/main.cpp)
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  endif()
  target_link_libraries(${target} PRIVATE valdoria_platform ${ARG_EMBEDDED})
endfunction()
