# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (g++ 12).
#
# The posix-threads variant of the compiler is the one whose libstdc++ has std::thread and
# std::mutex. Programs are linked with -static, so libstdc++, libgcc and winpthread are inside the
# executable and it imports only system DLLs. Executables built here run under wine through
# tests/windows/wine-run, which CTest and gtest_discover_tests use as the emulator; each build tree
# has its own wine prefix (<build>/wineprefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VALDORIA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VALDORIA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VALDORIA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VALDORIA_MINGW_TRIPLET}-windres)

# g++ 12 with C++23 defines std::type_info::operator== inline in <typeinfo>, and the static
# libstdc++ defines it as well: a program that compares type_info objects (std::function and
# std::shared_ptr do) fails to link with "multiple definition" (GCC bug 110572). GCC 13.3 fixed it
# by making the inline one always_inline; a copy of the header with that fix, in the build tree,
# is found before the compiler's own.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE _valdoria_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
file(READ "${_valdoria_gcc_include}/c++/typeinfo" _valdoria_typeinfo)
set(_valdoria_unfixed "  _GLIBCXX23_CONSTEXPR inline bool\n  type_info::operator==")
string(FIND "${_valdoria_typeinfo}" "${_valdoria_unfixed}" _valdoria_at)
if(_valdoria_at GREATER -1)
  string(REPLACE "${_valdoria_unfixed}"
         "  __attribute__((__always_inline__)) _GLIBCXX23_CONSTEXPR inline bool\n  type_info::operator=="
         _valdoria_typeinfo "${_valdoria_typeinfo}")
  set(_valdoria_fixes "${CMAKE_BINARY_DIR}/mingw-w64-fixes")
  file(WRITE "${_valdoria_fixes}/typeinfo.new" "${_valdoria_typeinfo}")
  file(COPY_FILE "${_valdoria_fixes}/typeinfo.new" "${_valdoria_fixes}/typeinfo" ONLY_IF_DIFFERENT)
  set(CMAKE_CXX_FLAGS_INIT "-isystem ${_valdoria_fixes}")
endif()
unset(_valdoria_gcc_include)
unset(_valdoria_typeinfo)
unset(_valdoria_unfixed)
unset(_valdoria_at)
unset(_valdoria_fixes)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Libraries, headers and packages come from the target's side only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VALDORIA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

get_filename_component(_valdoria_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${_valdoria_source_dir}/tests/windows/wine-run --prefix ${CMAKE_BINARY_DIR}/wineprefix)
unset(_valdoria_source_dir)
