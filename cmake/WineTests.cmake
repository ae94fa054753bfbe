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

# A test run under Wine, in bin/ (beside the DLLs it loads) and inside the prefix's fixture.
#
#   brixel_add_wine_test(<name> SOURCES <file>... [LIBS <lib>...] [INCLUDE_DIRS <dir>...]
#                        [DEPENDS <target>...] [ARGS <arg>...])
#     builds the GoogleTest program <name> from SOURCES (with gtest_main and LIBS, linked
#     statically so that Wine needs no MinGW runtime DLL) and runs it with ARGS. DEPENDS names
#     what it loads at run time (brixel, the stand-ins), so that those are built first.
#   brixel_add_wine_test(<name> PROGRAM <target> [ARGS <arg>...] [PASS_REGULAR_EXPRESSION <re>])
#     runs a program the build already makes, with ARGS; PASS_REGULAR_EXPRESSION, when given,
#     decides instead of the exit status.
function(brixel_add_wine_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PROGRAM;PASS_REGULAR_EXPRESSION"
    "SOURCES;LIBS;INCLUDE_DIRS;DEPENDS;ARGS")
  if(arg_UNPARSED_ARGUMENTS OR (arg_PROGRAM AND arg_SOURCES) OR NOT (arg_PROGRAM OR arg_SOURCES))
    message(FATAL_ERROR "brixel_add_wine_test(${name}): give either SOURCES or PROGRAM, and only the keywords above")
  endif()
  if(arg_SOURCES)
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE gtest_main ${arg_LIBS})
    target_include_directories(${name} PRIVATE ${arg_INCLUDE_DIRS})
    target_link_options(${name} PRIVATE -static)
    if(arg_DEPENDS)
      add_dependencies(${name} ${arg_DEPENDS})
    endif()
    set(program ${name})
  else()
    set(program ${arg_PROGRAM})
  endif()
  add_test(NAME ${name} COMMAND ${program} ${arg_ARGS} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
  if(arg_PASS_REGULAR_EXPRESSION)
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${arg_PASS_REGULAR_EXPRESSION}")
  endif()
endfunction()
