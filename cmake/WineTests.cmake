# Runs the Windows-side tests under Wine. Test programs are plain targets:
# CMAKE_CROSSCOMPILING_EMULATOR puts Wine in front of them.
#   x86_64: wine64 on this machine, in a prefix private to the build.
#   i686: 32-bit Wine inside an emulated i386 PC (tools/guest), booted once per test run; this
#         machine cannot run 32-bit code itself. The guest sees the source folder at the same path.
if(NOT BRIXEL_WINE_TESTS)
  return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(BRIXEL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_SOURCE_DIR}/tools/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  set(BRIXEL_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
  set(BRIXEL_WINE_TIMEOUT 300)
else()
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${CMAKE_BINARY_DIR}" binary_dir_inside)
  if(NOT binary_dir_inside)
    message(FATAL_ERROR "The guest sees only the source folder: put the build folder inside it")
  endif()
  # qemu splits -drive and -virtfs values on commas, and the kernel's command line (which names
  # the share to the guest) on blanks and reads quotes; guest-run holds the paths in double
  # quotes: such a path cannot be handed over.
  if(CMAKE_SOURCE_DIR MATCHES "[, \t\n\"$`\\\\]")
    message(FATAL_ERROR "The emulated i386 PC cannot be handed the checkout '${CMAKE_SOURCE_DIR}': "
      "its path has a blank, a comma, a quote, a $, a backquote or a backslash. Clone it into a "
      "folder whose path has none of them.")
  endif()
  # The guest mounts the checkout at its real path; the tests name it by this one.
  file(REAL_PATH "${CMAKE_SOURCE_DIR}" real_source_dir)
  if(NOT real_source_dir STREQUAL CMAKE_SOURCE_DIR)
    message(FATAL_ERROR "The emulated i386 PC sees the checkout only at its real path: configure "
      "from '${real_source_dir}', not through the link '${CMAKE_SOURCE_DIR}'.")
  endif()
  set(BRIXEL_GUEST_STATE ${CMAKE_BINARY_DIR}/guest)
  set(BRIXEL_GUEST_SH ${CMAKE_SOURCE_DIR}/tools/guest/guest.sh)
  # Everything runs 5 to 20 times slower in the guest. guest-run gives a run this TIMEOUT (a test
  # with its own hands it over in BRIXEL_GUEST_TIMEOUT), and guest.sh ends the run in the guest a
  # margin before it: a run over its time is then ended and named there, its output kept.
  set(BRIXEL_WINE_TIMEOUT 1500)
  configure_file(${CMAKE_SOURCE_DIR}/tools/guest/guest-run.sh.in ${CMAKE_BINARY_DIR}/guest-run @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  set(BRIXEL_WINE_RUN ${CMAKE_BINARY_DIR}/guest-run)
  # The guest also runs the deliverables as staged for shipping: the fixture shipped_dist stages
  # the deliverables build into BRIXEL_DIST_DIR before each run and checks that the staging is
  # that build's current files, so a stale or foreign staging is never what is tested.
  set(BRIXEL_DELIVERABLES_BUILD_DIR ${CMAKE_SOURCE_DIR}/build/mingw32 CACHE PATH
    "The deliverables build (mingw32 preset) whose staging the guest runs")
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${BRIXEL_DELIVERABLES_BUILD_DIR}" deliverables_inside)
  if(NOT deliverables_inside)
    message(FATAL_ERROR "The guest sees only the source folder: BRIXEL_DELIVERABLES_BUILD_DIR must be inside it")
  endif()
  unset(BRIXEL_DIST_DIR CACHE)  # once a cache path of its own, now always this build's staging
  set(BRIXEL_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
  add_test(NAME shipped_dist_staging COMMAND bash ${CMAKE_SOURCE_DIR}/tools/guest/stage-shipped.sh
    ${BRIXEL_DELIVERABLES_BUILD_DIR} ${BRIXEL_DIST_DIR})
  set_tests_properties(shipped_dist_staging PROPERTIES FIXTURES_SETUP shipped_dist TIMEOUT 300)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${BRIXEL_WINE_RUN})

# GoogleTest from Debian's sources, built with the cross compiler.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The prefix is made (the guest booted) once before the first test and its server stopped (the
# guest powered off) after the last. The guest's image must be built beforehand (tools/guest/image.sh,
# which scripts/test.sh runs before ctest; about 20 minutes): without it the boot fails at once and
# says so. The bound is above the boot's own 600 s, so that one fires first and says what it awaited.
add_test(NAME wine_prefix_setup COMMAND ${BRIXEL_WINE_RUN} --init)
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 900)
add_test(NAME wine_prefix_cleanup COMMAND ${BRIXEL_WINE_RUN} --stop)
set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine)
# One prefix holds one set of COM class registrations: the tests that register a class there, and
# those that rely on it being absent, each take this lock (RESOURCE_LOCK), so that none of them
# runs while another does.
set(BRIXEL_COM_CLASSES_LOCK wine_com_classes)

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
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${BRIXEL_WINE_TIMEOUT})
  if(arg_PASS_REGULAR_EXPRESSION)
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${arg_PASS_REGULAR_EXPRESSION}")
  endif()
endfunction()
