# The Windows build's libraries: the prefix that scripts/windows-deps makes (static libraries,
# headers, pkg-config and CMake package files). VALDORIA_WINDOWS_PREFIX names it; left empty, the
# script is asked which prefix belongs to this source tree and the machine's packages, on every
# configure, so that a new prefix is picked up as soon as it is made.
set(VALDORIA_WINDOWS_PREFIX "" CACHE PATH "Prefix made by scripts/windows-deps (empty: ask the script)")

if(VALDORIA_WINDOWS_PREFIX)
  set(_valdoria_prefix "${VALDORIA_WINDOWS_PREFIX}")
else()
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps --print-prefix
                  OUTPUT_VARIABLE _valdoria_prefix ERROR_VARIABLE _valdoria_error
                  RESULT_VARIABLE _valdoria_result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _valdoria_result EQUAL 0)
    message(FATAL_ERROR "The Windows libraries are missing:\n${_valdoria_error}")
  endif()
endif()
if(NOT EXISTS "${_valdoria_prefix}/lib/pkgconfig/libsodium.pc")
  message(FATAL_ERROR "${_valdoria_prefix} is no prefix made by scripts/windows-deps")
endif()
message(STATUS "Windows libraries: ${_valdoria_prefix}")

# Packages are looked for in the prefix only, never among the build machine's own.
list(PREPEND CMAKE_FIND_ROOT_PATH "${_valdoria_prefix}")
list(PREPEND CMAKE_PREFIX_PATH "${_valdoria_prefix}")
set(ENV{PKG_CONFIG_LIBDIR} "${_valdoria_prefix}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(_valdoria_prefix)
unset(_valdoria_error)
unset(_valdoria_result)
