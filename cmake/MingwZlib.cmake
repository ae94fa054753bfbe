# zlib for the MinGW builds, from Debian's libz-mingw-w64-dev and libz-mingw-w64.
#
# brixel.dll imports zlib1.dll, which ships beside it. This module finds, for the compiler's own
# target triple (i686-w64-mingw32 or x86_64-w64-mingw32):
#   MINGW_ZLIB_INCLUDE_DIR  zlib.h and zconf.h
#   MINGW_ZLIB_IMPLIB       the import library libz.dll.a (never the static libz.a)
#   MINGW_ZLIB_DLL          zlib1.dll, to ship and to run the tests with
# and defines
#   MingwZlib::zlib         imported target for zlib1.dll; also aliased as ZLIB::ZLIB, the name
#                           find_package(ZLIB) gives the native build
#   mingw_zlib_dll          custom target (part of ALL) copying zlib1.dll into ${CMAKE_BINARY_DIR}/bin,
#                           where brixel.dll and the Windows test programs run
include_guard(GLOBAL)

if(NOT MINGW_TRIPLE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE MINGW_TRIPLE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _mingw_zlib_rc)
  if(NOT _mingw_zlib_rc EQUAL 0 OR NOT MINGW_TRIPLE MATCHES "mingw32$")
    message(FATAL_ERROR "MingwZlib: ${CMAKE_CXX_COMPILER} is not a MinGW compiler (${MINGW_TRIPLE})")
  endif()
endif()

# Debian's layout only: the system's own zlib must never be picked up by a cross build.
set(_mingw_zlib_root /usr/${MINGW_TRIPLE})
find_path(MINGW_ZLIB_INCLUDE_DIR zlib.h
  PATHS ${_mingw_zlib_root}/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_file(MINGW_ZLIB_IMPLIB libz.dll.a
  PATHS ${_mingw_zlib_root}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_file(MINGW_ZLIB_DLL zlib1.dll
  PATHS ${_mingw_zlib_root}/lib ${_mingw_zlib_root}/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
foreach(_mingw_zlib_var MINGW_ZLIB_INCLUDE_DIR MINGW_ZLIB_IMPLIB MINGW_ZLIB_DLL)
  if(NOT ${_mingw_zlib_var})
    message(FATAL_ERROR "MingwZlib: ${_mingw_zlib_var} not found under ${_mingw_zlib_root} "
      "(apt-get install libz-mingw-w64-dev)")
  endif()
endforeach()
message(STATUS "MingwZlib: ${MINGW_ZLIB_DLL}")

add_library(MingwZlib::zlib SHARED IMPORTED GLOBAL)
set_target_properties(MingwZlib::zlib PROPERTIES
  IMPORTED_IMPLIB ${MINGW_ZLIB_IMPLIB}
  IMPORTED_LOCATION ${MINGW_ZLIB_DLL}
  INTERFACE_INCLUDE_DIRECTORIES ${MINGW_ZLIB_INCLUDE_DIR})
if(NOT TARGET ZLIB::ZLIB)
  add_library(ZLIB::ZLIB ALIAS MingwZlib::zlib)
endif()

set(_mingw_zlib_copy ${CMAKE_BINARY_DIR}/bin/zlib1.dll)
add_custom_command(OUTPUT ${_mingw_zlib_copy}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${MINGW_ZLIB_DLL} ${_mingw_zlib_copy}
  DEPENDS ${MINGW_ZLIB_DLL}
  COMMENT "zlib1.dll beside brixel.dll"
  VERBATIM)
add_custom_target(mingw_zlib_dll ALL DEPENDS ${_mingw_zlib_copy})
