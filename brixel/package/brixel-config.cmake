# The CMake package of brixel.dll (find_package(brixel 4.57 CONFIG REQUIRED)): the imported target
# brixel::brixel, the DLL with its import library and include folder. Every path is taken from
# where this file lies (lib/cmake/brixel of dist/), so a copied dist/ works wherever it is.
#
# The import library is the one the consumer's linker reads: libbrixel.dll.a with MinGW,
# brixel.lib with Visual C++, clang-cl and clang for *-windows-msvc. Both bind the same exports by
# their undecorated names. brixel-config-version.cmake refuses another major version, a newer one
# than this, and a consumer of the other word size (the shipped DLL is 32-bit), saying why in the
# version CMake shows.
get_filename_component(_brixel_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(MINGW)
  set(_brixel_implib "${_brixel_prefix}/lib/libbrixel.dll.a")
else()
  set(_brixel_implib "${_brixel_prefix}/lib/brixel.lib")
endif()

# Not found, with the reason, rather than a target whose files are missing.
set(_brixel_missing "")
foreach(_brixel_file IN ITEMS "${_brixel_prefix}/bin/brixel.dll" "${_brixel_implib}"
                              "${_brixel_prefix}/include/brixel.h")
  if(NOT EXISTS "${_brixel_file}")
    string(APPEND _brixel_missing " ${_brixel_file}")
  endif()
endforeach()
if(NOT WIN32)
  set(brixel_FOUND FALSE)
  set(brixel_NOT_FOUND_MESSAGE "brixel.dll is a Windows DLL; this project does not build for Windows")
elseif(_brixel_missing)
  set(brixel_FOUND FALSE)
  set(brixel_NOT_FOUND_MESSAGE "the package's files are missing:${_brixel_missing}")
elseif(NOT TARGET brixel::brixel)
  add_library(brixel::brixel SHARED IMPORTED)
  set_target_properties(brixel::brixel PROPERTIES
    IMPORTED_LOCATION "${_brixel_prefix}/bin/brixel.dll"
    IMPORTED_IMPLIB "${_brixel_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_brixel_prefix}/include")
endif()
unset(_brixel_prefix)
unset(_brixel_implib)
unset(_brixel_missing)
unset(_brixel_file)
