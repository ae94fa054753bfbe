#!/usr/bin/env bash
# A CMake project outside this build (this folder's CMakeLists.txt) finds brixel.dll's package in
# a staged dist/ alone, for each toolchain and requested version of the table below, and builds
# the SDK's C program with the i686 MinGW toolchain against brixel::brixel. A second table compiles
# the staged brixel.h for 32-bit and 64-bit Windows: a 64-bit compile is stopped with one line.
#   check.sh [--relocate] DIST OUT
# --relocate: the project uses a copy of DIST in a folder of another name, with blanks.
# OUT: where the program is copied once built. Each case configures in a scratch folder of its
# toolchain; a failing case shows the end of its output.
set -uo pipefail
relocate=0
if [[ ${1:-} == --relocate ]]; then
  relocate=1
  shift
fi
if [[ $# -ne 2 ]]; then
  echo "usage: check.sh [--relocate] DIST OUT" >&2
  exit 2
fi
dist=$1 out=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/brixel-package-consumer.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

prefix=$(realpath -s -- "$dist")
if ((relocate)); then
  prefix="$work/a copy of dist"
  cp -R -- "$dist" "$prefix" || exit 1
fi

# The consumers' toolchains, as a developer would write them: the plain i686 and x86_64 MinGW
# ones; clang for i686-pc-windows-msvc, configured only (no Visual C++ libraries here to link
# with); and this project's own i686 file, which confines packages to the MinGW root, so the
# package is named by brixel_DIR instead of CMAKE_PREFIX_PATH.
cat >"$work/mingw32.cmake" <<'TOOLCHAIN'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
TOOLCHAIN
cat >"$work/mingw64.cmake" <<'TOOLCHAIN'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
TOOLCHAIN
# msvc_toolchain FILE PROCESSOR TARGET: clang for TARGET with Debian's LLVM 14 tools by their
# versioned names (the plain ones come with other packages).
msvc_toolchain() {
  cat >"$1" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $2)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_C_COMPILER_TARGET $3)
set(CMAKE_RC_COMPILER llvm-rc-14)
set(CMAKE_AR llvm-ar-14)
set(CMAKE_LINKER lld-link-14)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
TOOLCHAIN
}
msvc_toolchain "$work/msvc32.cmake" x86 i686-pc-windows-msvc
msvc_toolchain "$work/msvc64.cmake" AMD64 x86_64-pc-windows-msvc
cp "$root/cmake/toolchain-mingw-i686.cmake" "$work/mingw32-rooted.cmake"

# toolchain | found through | version asked | expected: the import library of brixel::brixel, or
# "refused:" and a pattern of what CMake says why. SameMajorVersion: 4.57 serves every 4.x up to
# itself, a range of versions only when both its ends are 4.x and it holds 4.57. "Compatible with
# requested version" is said only of a package found and refused; a 64-bit project is told why.
refused64='compatible with requested version "*"* version: 4.57 (32-bit only: brixel.dll is a 32-bit DLL and this project is 64-bit; build it for 32-bit x86, i686/Win32)'
cases=(
  'mingw32|prefix|4.57|libbrixel.dll.a'
  'mingw32|prefix|4.0|libbrixel.dll.a'
  'mingw32|prefix|4|libbrixel.dll.a'
  'mingw32|prefix|4.58|refused:compatible with requested version "4.58"* version: 4.57'
  'mingw32|prefix|5.0|refused:compatible with requested version "5.0"* version: 4.57'
  'mingw32|prefix|3.9|refused:compatible with requested version "3.9"* version: 4.57'
  'mingw32|prefix|4.0...4.57|libbrixel.dll.a'
  'mingw32|prefix|4.0...<5|libbrixel.dll.a'
  'mingw32|prefix|4.0...4.56|refused:compatible with requested version range "4.0...4.56"* version: 4.57'
  'mingw32|prefix|4.0...5.0|refused:compatible with requested version range "4.0...5.0"* version: 4.57'
  'mingw32|prefix|3.0...4.57|refused:compatible with requested version range "3.0...4.57"* version: 4.57'
  'mingw32-rooted|dir|4.57|libbrixel.dll.a'
  'msvc32|prefix|4.57|brixel.lib'
  'msvc32|prefix without brixel.lib|4.57|refused:files are missing: */lib/brixel.lib'
  "mingw64|prefix|4.57|refused:$refused64"
  "mingw64|prefix|4.0|refused:$refused64"
  "mingw64|prefix||refused:$refused64"
  "msvc64|prefix|4.57|refused:$refused64"
)
# A package whose import library for MSVC-style linkers is gone.
incomplete="$work/dist without brixel.lib"
cp -R -- "$prefix" "$incomplete" && rm -- "$incomplete/lib/brixel.lib" || exit 1
for case in "${cases[@]}"; do
  IFS='|' read -r toolchain through request expected <<<"$case"
  what="$toolchain, $through, asking ${request:-no version}"
  case $through in
    prefix) find_args=(-DCMAKE_PREFIX_PATH="$prefix") ;;
    dir) find_args=(-Dbrixel_DIR="$prefix/lib/cmake/brixel") ;;
    *) find_args=(-DCMAKE_PREFIX_PATH="$incomplete") ;;
  esac
  # One folder per toolchain: its compiler is checked once; the version asked changes.
  build="$work/build-$toolchain"
  cmake -S "$here" -B "$build" -G Ninja --toolchain "$work/$toolchain.cmake" -U brixel_DIR "${find_args[@]}" \
    -DBRIXEL_REQUEST="$request" >"$work/configure.log" 2>&1
  status=$?
  report=$(sed -n 's/^-- brixel package: //p' "$work/configure.log")
  if [[ $expected == refused:* ]]; then
    # CMake wraps its message: it is read as one line.
    said=$(tr -s ' \n' ' ' <"$work/configure.log")
    pattern=${expected#refused:}
    if ((status == 0)); then
      fail "$what: found ($report), expected a refusal"
    elif [[ "$said" != *$pattern* ]]; then
      fail "$what: not refused as expected ('$pattern'):"
      tail -n 20 "$work/configure.log"
    else
      echo "ok: $what: refused"
    fi
    continue
  fi
  want="version=4.57|dll=$prefix/bin/brixel.dll|implib=$prefix/lib/$expected|include=$prefix/include"
  if ((status != 0)); then
    fail "$what: not found:"
    tail -n 20 "$work/configure.log"
  elif [[ "$report" != "$want" ]]; then
    fail "$what: brixel::brixel is '$report', expected '$want'"
  else
    echo "ok: $what: $expected"
  fi
done

# compiler and its flags | expected: "compiles", or the one error line brixel.h stops it with.
stop='brixel.dll is a 32-bit DLL: build this program for 32-bit x86 (i686, Win32), not for 64-bit Windows'
freestanding='-ffreestanding -nostdlibinc'
header_cases=(
  "i686-w64-mingw32-gcc|compiles"
  "x86_64-w64-mingw32-gcc|$stop"
  "clang-14 --target=i686-pc-windows-msvc $freestanding|compiles"
  "clang-14 --target=x86_64-pc-windows-msvc $freestanding|$stop"
  "clang-14 --target=x86_64-pc-windows-gnu $freestanding|$stop"
  # The macro of this project's own x86_64 test twins, and only that one, lets the compile through.
  "x86_64-w64-mingw32-gcc -DBRIXEL_INTERNAL_X86_64_TEST_TWIN|compiles"
  "clang-14 --target=x86_64-pc-windows-msvc $freestanding -DBRIXEL_INTERNAL_X86_64_TEST_TWIN|compiles"
  "x86_64-w64-mingw32-gcc -DBRIXEL_X86_64|$stop"
)
printf '#include <brixel.h>\nint main(void) { return BRIXEL_VERSION_MAJOR == 4 ? 0 : 1; }\n' >"$work/header.c"
for case in "${header_cases[@]}"; do
  IFS='|' read -r compiler expected <<<"$case"
  read -r -a command <<<"$compiler"
  said=$("${command[@]}" -std=c99 -Wall -Werror -fsyntax-only -I "$prefix/include" "$work/header.c" 2>&1)
  status=$?
  errors=$(grep -c 'error:' <<<"$said")
  if [[ $expected == compiles ]]; then
    if ((status == 0)); then echo "ok: $compiler: compiles"; else fail "$compiler: does not compile: $said"; fi
  elif ((status == 0)); then
    fail "$compiler: compiles, expected brixel.h to stop it"
  elif [[ "$said" != *"error: "*"$expected"* || $errors -ne 1 ]]; then
    fail "$compiler: not stopped with the one line '$expected':"
    echo "$said"
  else
    echo "ok: $compiler: stopped"
  fi
done

# The program, built with the i686 MinGW toolchain against the version first asked. An older
# program must not stand in for one that did not build.
rm -f -- "$out"
if ! cmake -S "$here" -B "$work/build-mingw32" --toolchain "$work/mingw32.cmake" -U brixel_DIR \
  -DCMAKE_PREFIX_PATH="$prefix" -DBRIXEL_REQUEST=4.57 >"$work/configure.log" 2>&1; then
  fail "configuring the program:"
  tail -n 20 "$work/configure.log"
elif cmake --build "$work/build-mingw32" >"$work/build.log" 2>&1; then
  if cp "$work/build-mingw32/brixel_consumer_cmake.exe" "$out"; then
    echo "ok: built $out"
  else
    fail "copying the program to $out"
  fi
else
  fail "building the program:"
  tail -n 20 "$work/build.log"
fi
echo "$failures failure(s)"
((failures == 0))
