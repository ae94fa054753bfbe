# Fuzzers.cmake: libFuzzer targets of the native build, made with clang++ beside the g++ tree.
#
# libFuzzer needs clang, and clang's sanitizer runtimes are not GCC's, so nothing that g++ compiled
# links into a fuzzer. The portable families (BRIXEL_PORTABLE_SOURCES) are compiled once more, with
# clang and the fuzzer's instrumentation, into one archive that every fuzzer links with zlib.
#
# include(Fuzzers) from brixel/, after BRIXEL_PORTABLE_SOURCES and find_package(ZLIB). It defines
#   brixel_add_fuzzer(<name> SOURCES <file>... [INCLUDE_DIRS <dir>...] [LIBS <arg>...] [ARGS <arg>...])
#     the fuzzer build/native/brixel/fuzz/<name> from SOURCES (its own code, and any other source
#     it tests, such as updateprep/logic.cpp) and the portable archive; INCLUDE_DIRS beside
#     brixel/; LIBS are further linker arguments. The test <name> runs it for 5 seconds with ARGS
#     added; by hand, longer: build/native/brixel/fuzz/<name> -max_total_time=600.
# Relative paths are taken from the calling directory.
include_guard(GLOBAL)

find_program(BRIXEL_CLANGXX clang++ REQUIRED)
set(BRIXEL_FUZZ_DIR ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
set(BRIXEL_FUZZ_INCLUDE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
# Everything is compiled with the fuzzer's coverage and both sanitizers, and with every text write
# pass checked against its count pass (BRIXEL_CHECK_TEXT_WRITES: a disagreement is a crash); the
# fuzzer's main comes in at the link.
set(BRIXEL_FUZZ_COMPILE_FLAGS -std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=all -DBRIXEL_CHECK_TEXT_WRITES)
set(BRIXEL_FUZZ_LINK_FLAGS -fsanitize=fuzzer,address,undefined)

# Compiles source into object with clang++; headers are tracked through the compiler's depfile.
function(_brixel_fuzz_object source object includes)
  get_filename_component(dir ${object} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  list(TRANSFORM includes PREPEND -I)
  get_filename_component(source_name ${source} NAME)
  add_custom_command(OUTPUT ${object}
    COMMAND ${BRIXEL_CLANGXX} ${BRIXEL_FUZZ_COMPILE_FLAGS} ${includes} -MD -MF ${object}.d
            -c ${source} -o ${object}
    DEPENDS ${source}
    DEPFILE ${object}.d
    COMMENT "Compiling ${source_name} for the fuzzers (clang++)"
    VERBATIM)
endfunction()

# The portable archive.
set(BRIXEL_FUZZ_PORTABLE ${BRIXEL_FUZZ_DIR}/libbrixel_portable_fuzz.a)
set(_brixel_fuzz_objects)
foreach(source ${BRIXEL_PORTABLE_SOURCES})
  get_filename_component(base ${source} NAME_WE)
  set(object ${BRIXEL_FUZZ_DIR}/portable/${base}.o)
  _brixel_fuzz_object(${source} ${object} "${BRIXEL_FUZZ_INCLUDE_DIR}")
  list(APPEND _brixel_fuzz_objects ${object})
endforeach()
add_custom_command(OUTPUT ${BRIXEL_FUZZ_PORTABLE}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${BRIXEL_FUZZ_PORTABLE}
  COMMAND ${CMAKE_AR} rcs ${BRIXEL_FUZZ_PORTABLE} ${_brixel_fuzz_objects}
  DEPENDS ${_brixel_fuzz_objects}
  COMMENT "The portable families for the fuzzers (clang++)"
  VERBATIM)
add_custom_target(brixel_portable_fuzz DEPENDS ${BRIXEL_FUZZ_PORTABLE})

function(brixel_add_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;INCLUDE_DIRS;LIBS;ARGS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "brixel_add_fuzzer(${name}): give SOURCES, and only the keywords above")
  endif()
  set(includes ${BRIXEL_FUZZ_INCLUDE_DIR})
  foreach(dir ${arg_INCLUDE_DIRS})
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND includes ${dir})
  endforeach()
  set(objects)
  foreach(source ${arg_SOURCES})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(base ${source} NAME_WE)
    set(object ${BRIXEL_FUZZ_DIR}/obj/${name}/${base}.o)
    _brixel_fuzz_object(${source} ${object} "${includes}")
    list(APPEND objects ${object})
  endforeach()

  set(out ${BRIXEL_FUZZ_DIR}/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${BRIXEL_CLANGXX} ${BRIXEL_FUZZ_LINK_FLAGS} ${objects} ${BRIXEL_FUZZ_PORTABLE}
            ${ZLIB_LIBRARIES} ${arg_LIBS} -o ${out}
    DEPENDS ${objects} ${BRIXEL_FUZZ_PORTABLE}
    COMMENT "Linking the fuzzer ${name} (clang++: libFuzzer, ASan, UBSan)"
    VERBATIM)
  add_custom_target(${name}_build ALL DEPENDS ${out})
  add_dependencies(${name}_build brixel_portable_fuzz)
  add_test(NAME ${name} COMMAND ${out} -max_total_time=5 -print_final_stats=1 ${arg_ARGS}
    WORKING_DIRECTORY ${BRIXEL_FUZZ_DIR})
endfunction()
