#!/usr/bin/env bash
# Builds the SDK's C program for MSVC-style toolchains from a staged dist/ alone, the way a Visual
# C++ user builds it with cl and link: clang for *-pc-windows-msvc compiles consumer_msvc.c with no
# headers but dist/include and the compiler's own, and lld-link links it against
# dist/lib/brixel.lib and against import libraries for kernel32.dll and msvcrt.dll that LLVM's
# dlltool makes here from kernel32.def and msvcrt.def. No MinGW header, library or start-up code
# takes part: /nodefaultlib, and the program starts at its own entry point.
#   build.sh x86|x64 DIST OUT    (x86: the shipped i686 SDK; x64: the x86_64 twin's; OUT: the .exe)
set -euo pipefail
if [[ $# -ne 3 || ! $1 =~ ^(x86|x64)$ ]]; then
  echo "usage: build.sh x86|x64 DIST OUT" >&2
  exit 2
fi
machine=$1 dist=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/brixel-msvc-consumer.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

twin_define=()
if [[ $machine == x86 ]]; then
  target=i686-pc-windows-msvc dlltool_machine=i386
  # The x86 compiler refers to a stdcall function as _Name@bytes, as kernel32.def names them;
  # -k binds each by its plain name.
  cp "$here/kernel32.def" "$work/kernel32.def"
else
  target=x86_64-pc-windows-msvc dlltool_machine=i386:x86-64
  # x64 has one calling convention and no decorations.
  sed 's/@[0-9]*$//' "$here/kernel32.def" >"$work/kernel32.def"
  # brixel.h stops a 64-bit compile but for this project's own x86_64 twin, which this is.
  twin_define=(-DBRIXEL_INTERNAL_X86_64_TEST_TWIN)
fi
llvm-dlltool-14 -m "$dlltool_machine" -k -d "$work/kernel32.def" -l "$work/kernel32.lib"
llvm-dlltool-14 -m "$dlltool_machine" -d "$here/msvcrt.def" -l "$work/msvcrt.lib"
# -ffreestanding -nostdlibinc: clang's own stdint.h and stddef.h, no C library's headers.
clang-14 --target=$target -std=c99 -pedantic-errors -Wall -Wextra -Werror -O2 -ffreestanding -nostdlibinc \
  "${twin_define[@]}" -I "$dist/include" -c "$here/consumer_msvc.c" -o "$work/consumer_msvc.obj"
lld-link-14 /nologo "/machine:$machine" /subsystem:console /entry:ConsumerStart /nodefaultlib \
  "/out:$work/program.exe" "$work/consumer_msvc.obj" "$dist/lib/brixel.lib" "$work/kernel32.lib" "$work/msvcrt.lib"
cp "$work/program.exe" "$out"
echo "built $out from $dist"
