# GNU regex for Windows: gnuregex.dll, built from Debian's gnulib sources for the current
# MinGW target, with our mends of allocation failures (gnuregex/regex-allocation-failures.patch),
# and shipped beside brixel.dll.
#
# Defines the target `gnuregex`:
#   Windows: a DLL exporting regcomp, regexec and regfree by name (GNU's result codes,
#            REG_NOMATCH is 1), its import library, and an include directory whose <regex.h>
#            matches the layout of regex_t that gnulib's configure chose for the target.
#   Native:  an empty interface target; glibc's own regex is GNU regex. And `gnuregex_sanitized`:
#            the same gnulib regex with the same patch, built for this machine with ASan and
#            UBSan, as a static library (exports rpl_regcomp, rpl_regexec, rpl_regfree) with its
#            <regex.h>, for the allocation sweep (brixel/tests/regex_sweep).
#
# The gnulib step (gnulib-tool, configure, make: a minute or two) runs once per build
# directory; delete <build>/gnuregex to run it again. Its output goes to gnuregex/build.log.
include_guard(GLOBAL)

find_program(GNULIB_TOOL gnulib-tool REQUIRED)
find_program(GNUREGEX_MAKE NAMES gmake make REQUIRED)
find_program(GNUREGEX_SHELL sh REQUIRED)
set(GNUREGEX_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gnuregex/build-gnulib.sh)
set(GNUREGEX_PATCH ${CMAKE_CURRENT_LIST_DIR}/gnuregex/regex-allocation-failures.patch)

if(NOT WIN32)
  add_library(gnuregex INTERFACE)

  set(GNUREGEX_SANITIZED_ROOT ${CMAKE_BINARY_DIR}/gnuregex)
  set(GNUREGEX_SANITIZED_LIBGNU ${GNUREGEX_SANITIZED_ROOT}/build/gllib/libgnu.a)
  file(MAKE_DIRECTORY ${GNUREGEX_SANITIZED_ROOT}/include)
  add_custom_command(
    OUTPUT ${GNUREGEX_SANITIZED_LIBGNU} ${GNUREGEX_SANITIZED_ROOT}/include/regex.h
    COMMAND ${GNUREGEX_SHELL} ${GNUREGEX_SCRIPT} ${GNUREGEX_SANITIZED_ROOT} - ${CMAKE_C_COMPILER}
            ${GNULIB_TOOL} ${GNUREGEX_MAKE}
            "-O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    DEPENDS ${GNUREGEX_SCRIPT} ${GNUREGEX_PATCH}
    COMMENT "Building GNU regex from gnulib with the sanitizers (once per build directory)"
    VERBATIM)
  add_custom_target(gnuregex_sanitized_gnulib
    DEPENDS ${GNUREGEX_SANITIZED_LIBGNU} ${GNUREGEX_SANITIZED_ROOT}/include/regex.h)
  find_package(Threads REQUIRED)
  add_library(gnuregex_sanitized STATIC IMPORTED GLOBAL)
  set_target_properties(gnuregex_sanitized PROPERTIES
    IMPORTED_LOCATION ${GNUREGEX_SANITIZED_LIBGNU}
    INTERFACE_INCLUDE_DIRECTORIES ${GNUREGEX_SANITIZED_ROOT}/include
    INTERFACE_LINK_LIBRARIES Threads::Threads)
  add_dependencies(gnuregex_sanitized gnuregex_sanitized_gnulib)
  return()
endif()

# configure's --host: the toolchain's triple, else the C compiler's name up to "-gcc".
if(DEFINED MINGW_TRIPLE)
  set(GNUREGEX_HOST ${MINGW_TRIPLE})
else()
  get_filename_component(GNUREGEX_HOST ${CMAKE_C_COMPILER} NAME)
  string(REGEX REPLACE "-gcc.*$" "" GNUREGEX_HOST ${GNUREGEX_HOST})
endif()

set(GNUREGEX_ROOT ${CMAKE_BINARY_DIR}/gnuregex)
set(GNUREGEX_LIBGNU ${GNUREGEX_ROOT}/build/gllib/libgnu.a)
set(GNUREGEX_INCLUDE ${GNUREGEX_ROOT}/include)
file(MAKE_DIRECTORY ${GNUREGEX_INCLUDE})

# The gnulib build as one script (gnuregex/build-gnulib.sh beside this file), so that its
# chatter goes to a log and only a failure shows (with the log's tail). Native Windows threads
# keep libwinpthread out of the DLL.
add_custom_command(
  OUTPUT ${GNUREGEX_LIBGNU} ${GNUREGEX_INCLUDE}/regex.h
  COMMAND ${GNUREGEX_SHELL} ${GNUREGEX_SCRIPT} ${GNUREGEX_ROOT} ${GNUREGEX_HOST}
          ${CMAKE_C_COMPILER} ${GNULIB_TOOL} ${GNUREGEX_MAKE}
  DEPENDS ${GNUREGEX_SCRIPT} ${GNUREGEX_PATCH}
  COMMENT "Building GNU regex from gnulib for ${GNUREGEX_HOST} (once per build directory)"
  VERBATIM)
add_custom_target(gnuregex_gnulib DEPENDS ${GNUREGEX_LIBGNU} ${GNUREGEX_INCLUDE}/regex.h)

# The exports under their plain names (gnulib builds them as rpl_*).
add_library(gnuregex SHARED ${CMAKE_CURRENT_LIST_DIR}/gnuregex/gnuregex.def)
set_target_properties(gnuregex PROPERTIES
  PREFIX ""
  OUTPUT_NAME gnuregex
  LINKER_LANGUAGE C
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  LINK_DEPENDS ${GNUREGEX_LIBGNU})
add_dependencies(gnuregex gnuregex_gnulib)
# The DLL imports only Windows' own libraries: libgcc goes in statically.
target_link_options(gnuregex PRIVATE -static-libgcc)
target_link_libraries(gnuregex PRIVATE ${GNUREGEX_LIBGNU})
target_include_directories(gnuregex INTERFACE ${GNUREGEX_INCLUDE})

if(BRIXEL_DELIVERABLES_BUILD)
  # A checkout's path may hold blanks: the same step there gives the same library and header.
  add_test(NAME gnuregex_blank_path
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/test-gnuregex-blank-path.sh ${CMAKE_BINARY_DIR}
            ${GNUREGEX_HOST} ${CMAKE_C_COMPILER} ${GNULIB_TOOL} ${GNUREGEX_MAKE})
  set_tests_properties(gnuregex_blank_path PROPERTIES TIMEOUT 900)
endif()
