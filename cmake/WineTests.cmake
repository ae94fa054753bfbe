# Runs the Windows-side tests of the x86_64 build under Wine, in a prefix private to the build.
# Test programs are plain targets: CMAKE_CROSSCOMPILING_EMULATOR puts Wine in front of them.
if(NOT BRIXEL_WINE_TESTS)
  return()
endif()
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  message(FATAL_ERROR "Wine tests need the x86_64 build: 32-bit code cannot run on this machine")
endif()

set(BRIXEL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_SOURCE_DIR}/tools/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
set(BRIXEL_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BRIXEL_WINE_RUN})

# GoogleTest from Debian's sources, built with the cross compiler.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The prefix is made once before the first test and its server stopped after the last.
add_test(NAME wine_prefix_setup COMMAND ${BRIXEL_WINE_RUN} --init)
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
add_test(NAME wine_prefix_cleanup COMMAND ${BRIXEL_WINE_RUN} --stop)
set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine)

# brixel_add_wine_test(<target> [ARGS ...]): a Windows test program run under Wine.
function(brixel_add_wine_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ARGS")
  target_link_options(${target} PRIVATE -static)
  add_test(NAME ${target} COMMAND ${target} ${arg_ARGS} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
endfunction()
