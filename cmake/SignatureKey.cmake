# SignatureKey.cmake: hands the 8-byte signature key to the build as a generated header.
#
# include(SignatureKey) after project(). It defines
#   BRIXEL_SIGNATURE_KEY_INCLUDE_DIR   the directory holding signature_key.h
#   brixel_signature_key               an INTERFACE library that adds that directory
# and signature_key.h declares
#   inline constexpr std::uint8_t kSignatureKey[8] = {...};
#   inline constexpr bool kSignatureKeyIsTestKey = ...;
#
# The key comes from the first of these that is given:
#   1. BRIXEL_TEST_SIGNATURE_KEY, set by the including build for a test build: a fixed, public key for
#      tests, never for deployment.
#   2. The cache variable BRIXEL_SIGNATURE_KEY (-DBRIXEL_SIGNATURE_KEY=...), else the environment
#      variable of the same name. Change it with a new configure run; the build does not watch the
#      environment. A cache value is stored in CMakeCache.txt; prefer the environment on shared machines.
#   3. The key file BRIXEL_SIGNATURE_KEY_FILE (default: <source>/.signature-key/key): made once from
#      /dev/urandom and reused by every later configure run. Its directory carries its own .gitignore and,
#      like the file, is readable by its owner alone.
# A key is 16 hexadecimal digits (byte 0 first); anything else stops the configure run. Signatures made
# under one key check only under the same key, so a deployment keeps its key for as long as its
# signatures must check. The key's value is never printed.

include_guard(GLOBAL)

set(BRIXEL_SIGNATURE_KEY_FILE "${CMAKE_SOURCE_DIR}/.signature-key/key" CACHE FILEPATH
    "File holding the generated signature key (16 hexadecimal digits), used when no key is given")

# Stops the configure run unless value is 16 hexadecimal digits; says where the value came from but never
# what it is.
function(_brixel_signature_key_validate value origin)
  string(LENGTH "${value}" length)
  if(NOT length EQUAL 16 OR NOT value MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR
      "The signature key from ${origin} is not valid: it must be exactly 16 hexadecimal digits "
      "(0-9, A-F; the 8 key bytes, byte 0 first), with no prefix or separators. "
      "The value given has ${length} characters; it is not shown here.")
  endif()
endfunction()

# Creates directory (and its parents) and leaves it open to its owner alone.
function(_brixel_signature_key_private_dir directory)
  file(MAKE_DIRECTORY "${directory}")
  file(CHMOD "${directory}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

# Reads the key file, or makes it from /dev/urandom when it does not exist yet.
function(_brixel_signature_key_from_file out_var)
  set(key_file "${BRIXEL_SIGNATURE_KEY_FILE}")
  get_filename_component(key_dir "${key_file}" DIRECTORY)
  if(EXISTS "${key_file}")
    file(READ "${key_file}" key)
    string(STRIP "${key}" key)
    _brixel_signature_key_validate("${key}" "the key file ${key_file}")
    # Tighten the mode in case the file was copied in with a looser one.
    file(CHMOD "${key_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
    message(STATUS "Signature key: reusing the key in ${key_file}")
  else()
    if(NOT EXISTS "/dev/urandom")
      message(FATAL_ERROR
        "No signature key is given and this machine has no /dev/urandom to make one. "
        "Set BRIXEL_SIGNATURE_KEY (cache or environment variable) to 16 hexadecimal digits.")
    endif()
    file(READ "/dev/urandom" key LIMIT 8 HEX)
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 16)
      message(FATAL_ERROR "Could not read 8 random bytes from /dev/urandom for the signature key.")
    endif()
    string(TOUPPER "${key}" key)
    # The directory is made private before the file is written into it, so no one else can read the key
    # between the write and the chmod below.
    _brixel_signature_key_private_dir("${key_dir}")
    if(key_file STREQUAL "${CMAKE_SOURCE_DIR}/.signature-key/key")
      file(WRITE "${key_dir}/.gitignore" "# Holds the generated signature key: never commit it.\n*\n")
    endif()
    file(WRITE "${key_file}" "${key}\n")
    file(CHMOD "${key_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
    message(STATUS "Signature key: generated a new key into ${key_file} (readable by its owner only, "
                   "kept out of git). Keep this file: signatures made with it check only under the same key.")
  endif()
  set(${out_var} "${key}" PARENT_SCOPE)
endfunction()

function(_brixel_signature_key_configure)
  set(source "")
  if(DEFINED BRIXEL_TEST_SIGNATURE_KEY AND NOT BRIXEL_TEST_SIGNATURE_KEY STREQUAL "")
    set(key "${BRIXEL_TEST_SIGNATURE_KEY}")
    string(STRIP "${key}" key)
    _brixel_signature_key_validate("${key}" "BRIXEL_TEST_SIGNATURE_KEY")
    set(source "test")
    set(is_test_key "true")
    message(STATUS "Signature key: the fixed test key (BRIXEL_TEST_SIGNATURE_KEY); not for deployment")
  else()
    set(is_test_key "false")
    if(DEFINED BRIXEL_SIGNATURE_KEY AND NOT BRIXEL_SIGNATURE_KEY STREQUAL "")
      set(key "${BRIXEL_SIGNATURE_KEY}")
      set(source "cache")
      set(origin "the CMake variable BRIXEL_SIGNATURE_KEY")
    elseif(DEFINED ENV{BRIXEL_SIGNATURE_KEY} AND NOT "$ENV{BRIXEL_SIGNATURE_KEY}" STREQUAL "")
      set(key "$ENV{BRIXEL_SIGNATURE_KEY}")
      set(source "environment")
      set(origin "the environment variable BRIXEL_SIGNATURE_KEY")
    endif()

    # A build configured from the environment would otherwise switch keys silently when CMake re-runs
    # itself from a shell that lacks the variable.
    if(source STREQUAL "" AND BRIXEL_SIGNATURE_KEY_SOURCE STREQUAL "environment")
      message(FATAL_ERROR
        "This build directory took its signature key from the environment variable BRIXEL_SIGNATURE_KEY, "
        "which is not set now. Set it again, or configure with -UBRIXEL_SIGNATURE_KEY_SOURCE to use the "
        "key file ${BRIXEL_SIGNATURE_KEY_FILE} instead.")
    endif()

    # Likewise a build whose key file has gone would otherwise make a new key behind the user's back.
    if(source STREQUAL "" AND BRIXEL_SIGNATURE_KEY_SOURCE STREQUAL "file" AND NOT EXISTS "${BRIXEL_SIGNATURE_KEY_FILE}")
      message(FATAL_ERROR
        "The signature key file ${BRIXEL_SIGNATURE_KEY_FILE} that this build directory used is gone. "
        "Restore it, or configure with -UBRIXEL_SIGNATURE_KEY_SOURCE to make a new key "
        "(signatures made under the old key will no longer check).")
    endif()

    if(source STREQUAL "")
      _brixel_signature_key_from_file(key)
      set(source "file")
    else()
      string(STRIP "${key}" key)
      _brixel_signature_key_validate("${key}" "${origin}")
      message(STATUS "Signature key: from ${origin}")
    endif()
  endif()
  set(BRIXEL_SIGNATURE_KEY_SOURCE "${source}" CACHE INTERNAL "Where the signature key came from")

  string(TOUPPER "${key}" key)
  set(initialiser "")
  foreach(offset RANGE 0 14 2)
    string(SUBSTRING "${key}" ${offset} 2 byte)
    if(offset GREATER 0)
      string(APPEND initialiser ", ")
    endif()
    string(APPEND initialiser "0x${byte}")
  endforeach()

  set(include_dir "${CMAKE_BINARY_DIR}/generated/signature_key")
  set(header "${include_dir}/signature_key.h")
  set(content
"// signature_key.h: generated by cmake/SignatureKey.cmake at configure time; do not edit or commit.
#pragma once

#include <cstdint>

// The 8-byte signature key, byte 0 first; DES ignores the lowest bit of each byte.
inline constexpr std::uint8_t kSignatureKey[8] = {${initialiser}};

// True when the build uses the fixed test key, which must never ship.
inline constexpr bool kSignatureKeyIsTestKey = ${is_test_key};
")
  _brixel_signature_key_private_dir("${include_dir}")
  # Rewriting an unchanged header would rebuild its users on every configure run.
  set(old_content "")
  if(EXISTS "${header}")
    file(READ "${header}" old_content)
  endif()
  if(NOT old_content STREQUAL content)
    file(WRITE "${header}" "${content}")
  endif()
  file(CHMOD "${header}" PERMISSIONS OWNER_READ OWNER_WRITE)

  if(source STREQUAL "file")
    # Re-run the configure step when the key file changes or goes away.
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BRIXEL_SIGNATURE_KEY_FILE}")
  endif()

  set(BRIXEL_SIGNATURE_KEY_INCLUDE_DIR "${include_dir}" PARENT_SCOPE)
endfunction()

_brixel_signature_key_configure()

if(NOT TARGET brixel_signature_key)
  add_library(brixel_signature_key INTERFACE)
  target_include_directories(brixel_signature_key INTERFACE "${BRIXEL_SIGNATURE_KEY_INCLUDE_DIR}")
endif()
