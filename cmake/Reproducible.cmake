# Reproducible bytes for the MinGW builds: two builds of one commit, in different folders and at
# different times, give the same files.
#
#   - No build path reaches a file: the source and build folders are mapped to "." and "build"
#     in everything the compilers record (__FILE__, debug information).
#   - The PE time stamps (file header, export directory) come from SOURCE_DATE_EPOCH, which the
#     linker reads from its environment: the environment's value when configuring, else the
#     commit time of the checkout, else 0. Every link runs with it, however the build is started.
#
# Defines BRIXEL_SOURCE_DATE_EPOCH (also used by the GNU regex build).
include_guard(GLOBAL)

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(BRIXEL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(_reproducible_origin "the environment")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE BRIXEL_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _reproducible_rc ERROR_QUIET)
  endif()
  set(_reproducible_origin "the commit time")
  if(NOT GIT_FOUND OR NOT _reproducible_rc EQUAL 0)
    set(BRIXEL_SOURCE_DATE_EPOCH 0)
    set(_reproducible_origin "no commit found")
  endif()
endif()
if(NOT BRIXEL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not '${BRIXEL_SOURCE_DATE_EPOCH}'")
endif()
message(STATUS "PE time stamps: SOURCE_DATE_EPOCH=${BRIXEL_SOURCE_DATE_EPOCH} (${_reproducible_origin})")

add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>")
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${BRIXEL_SOURCE_DATE_EPOCH})
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${BRIXEL_SOURCE_DATE_EPOCH})
