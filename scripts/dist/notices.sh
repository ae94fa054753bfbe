#!/usr/bin/env bash
# Usage: notices.sh BUILD_DIR DEST
# Writes DEST/licenses/: NOTICES.txt, naming each third-party part inside the shipped files with the
# Debian package it came from (name and version read from this machine's package database, the
# package found from the very file the build used), its copyright lines and its licence; beside it
# each package's copyright file (PACKAGE.copyright) and Debian's texts of the licences named.
# Same build and same packages, same bytes.
#
# What the toolchain puts into our files, as the linker's maps showed when this was written (check
# with -Wl,-Map when a link changes):
# brixel.dll and gnuregex.dll get the MinGW-w64 runtime's DLL startup code (dllcrt2.o, libmingw32,
# libmingwex, the static parts of libmsvcrt) and GCC's crtbegin.o, crtend.o and libgcc (linked
# statically, -static-libgcc); no part of libstdc++ is used. updateprep.exe links with -nostdlib:
# only the MinGW-w64 import stubs of the Windows DLLs it calls. zlib1.dll, as Debian builds it,
# holds that build's own MinGW-w64 runtime and GCC runtime parts (its toolchain, not this one).
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: notices.sh BUILD_DIR DEST" >&2
  exit 2
fi
build=$1 dest=$2
out=$dest/licenses
export LC_ALL=C

fail() {
  echo "notices.sh: $1" >&2
  exit 1
}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1; }
# The Debian package that installed file $1.
package_of() {
  local owner
  owner=$(dpkg-query -S "$(realpath -- "$1")" 2>/dev/null | head -n 1) || fail "no Debian package holds $1"
  owner=${owner%%: *}
  echo "${owner%%:*}"
}
version_of() { dpkg-query -W -f='${Version}' "$1"; }
copyright_of() {
  local file=/usr/share/doc/$1/copyright
  [[ -f "$file" ]] || fail "$1 has no $file"
  echo "$file"
}
# The Copyright field of the "Files: *" paragraph of a machine-readable Debian copyright file.
dep5_copyright() {
  awk '/^Files: \*$/ { f = 1; next } /^$/ { f = 0 } f && /^Copyright:/ { c = 1; sub(/^Copyright: */, ""); print; next }
       f && c && /^ / { sub(/^ +/, ""); print; next } { c = 0 }' "$1"
}

zlib_dll=$(cached MINGW_ZLIB_DLL)
gnulib_tool=$(cached GNULIB_TOOL)
[[ -f "$zlib_dll" ]] || fail "the build's MINGW_ZLIB_DLL ('$zlib_dll') is missing"
[[ -x "$gnulib_tool" ]] || fail "the build's GNULIB_TOOL ('$gnulib_tool') is missing"
gnulib=$build/gnuregex/gnulib
[[ -f "$gnulib/gllib/regcomp.c" ]] || fail "$gnulib holds no gnulib regex; build the folder first"
# The compiler that linked gnuregex.dll, as build.ninja has it.
link=$(ninja -C "$build" -t commands bin/gnuregex.dll | tail -n 1)
cc=$(grep -o -E '[^ ]*-w64-mingw32-gcc' <<<"$link" | head -n 1)
[[ -n "$cc" ]] || fail "no MinGW-w64 compiler in gnuregex.dll's link: $link"
crt=$("$cc" -print-file-name=dllcrt2.o)
libgcc=$("$cc" -print-libgcc-file-name)
[[ -f "$crt" && -f "$libgcc" ]] || fail "$cc has no dllcrt2.o or libgcc.a"

zlib_pkg=$(package_of "$zlib_dll")
gnulib_pkg=$(package_of "$gnulib_tool")
crt_pkg=$(package_of "$crt")
gcc_pkg=$(package_of "$libgcc")
gnulib_version=$(version_of "$gnulib_pkg")
# gnulib-tool's module list, as the build's log has it, with each module's licence.
modules=$(awk '/^Module list with included dependencies/ { f = 1; next } f && /^  +[^ ]/ { print $1; next } f { exit }' \
  "$build/gnuregex/build.log")
[[ -n "$modules" ]] || fail "$build/gnuregex/build.log names no gnulib modules"
module_licences=$(for m in $modules; do
  printf '%s %s\n' "$(sed -n '/^License:/{n;p;q}' "/usr/share/gnulib/modules/$m")" "$m"
done | sort | awk '$1 != l { if (l != "") print ""; l = $1; printf "%s:", l } { printf " %s", $2 } END { print "" }' |
  fold -s -w 80 | sed "s/ *$//")

# The origin line of package $1: its version and its source package's.
origin() {
  dpkg-query -W -f='Debian package ${Package} ${Version} (source package ${source:Package} ${source:Version})' "$1"
}
# Indents the lines of standard input after the first by the width of a field's label.
indent() { sed '2,$s/^/             /'; }

rm -rf -- "$out"
mkdir -p -- "$out"
cp -- "$(copyright_of "$zlib_pkg")" "$out/$zlib_pkg.copyright"
cp -- "$(copyright_of "$gnulib_pkg")" "$out/$gnulib_pkg.copyright"
cp -- "$(copyright_of "$crt_pkg")" "$out/$crt_pkg.copyright"
cp -- "$(copyright_of "$gcc_pkg")" "$out/$gcc_pkg.copyright"
cp -- /usr/share/common-licenses/LGPL-2.1 "$out/LGPL-2.1.txt"
cp -- /usr/share/common-licenses/GPL-3 "$out/GPL-3.txt"

# Each part's Copyright field; an empty one means a copyright file's layout changed.
zlib_copyright=$(dep5_copyright "$(copyright_of "$zlib_pkg")")
regex_copyright=$(grep -h -o 'Copyright (C) .*' "$gnulib"/gllib/reg*.[ch] | sort -u)
crt_copyright=$(dep5_copyright "$(copyright_of "$crt_pkg")")
gcc_copyright=$(sed -n '/^GCC is Copyright/,/Free Software Foundation, Inc\./p' "$(copyright_of "$gcc_pkg")" |
  sed 's/^GCC is //')
for field in "zlib ($zlib_pkg):$zlib_copyright" "GNU regex ($gnulib/gllib/reg*):$regex_copyright" \
  "MinGW-w64 runtime ($crt_pkg):$crt_copyright" "GCC runtime ($gcc_pkg):$gcc_copyright"; do
  [[ -n "${field#*:}" ]] || fail "no copyright lines found for ${field%%:*}; the notices would be incomplete"
done

# Written by regex-source.sh, which names it the same way.
source_archive=source/gnuregex-$gnulib_version-src.tar.gz

{
  cat <<EOF
Third-party software in this release
====================================

The files in bin/ hold the third-party parts below, each under its own licence; the full texts are
in this folder. Package names and versions were read from the build machine's Debian packages when
this release was staged.

zlib
  In:        bin/zlib1.dll, shipped as the package builds it ($(realpath -- "$zlib_dll"))
  Origin:    $(origin "$zlib_pkg")
  Copyright: $(indent <<<"$zlib_copyright")
  Licence:   zlib licence (SPDX: Zlib)
  Texts:     $zlib_pkg.copyright

GNU regex (from gnulib)
  In:        bin/gnuregex.dll: gnulib's module regex and the modules it needs, built for Windows,
             modified by us (regex-allocation-failures.patch: allocation failures reported as
             REG_ESPACE instead of crashes). brixel.dll uses it only through the DLL's exports
             regcomp, regexec and regfree: it may be replaced by any build of GNU regex that
             exports them with the same regex_t layout.
  Origin:    $(origin "$gnulib_pkg")
  Copyright: $(indent <<<"$regex_copyright")
             and the copyright lines in the header of each file in the source archive
  Licence:   GNU Lesser General Public License, version 2.1 or (at your option) any later
             version (SPDX: LGPL-2.1-or-later); gnulib's module files state, for the modules built:
$(sed -E 's/^/               /; s/^ +$//' <<<"$module_licences")
  Texts:     LGPL-2.1.txt, $gnulib_pkg.copyright
  Source:    $source_archive:
             the complete corresponding source of gnuregex.dll (gnulib's files as gnulib-tool
             writes them, our patch, the configure settings and the link step), with a script
             that rebuilds the shipped DLL from it byte for byte.

MinGW-w64 runtime
  In:        bin/brixel.dll, bin/gnuregex.dll: the DLL startup code and C runtime support
             (dllcrt2.o, libmingw32.a, libmingwex.a, libmsvcrt.a); bin/updateprep.exe: only the
             import stubs of the Windows DLLs it calls; bin/zlib1.dll: the same startup and
             support code, linked by Debian's build of $zlib_pkg, with that build's toolchain
  Origin:    $(origin "$crt_pkg")
  Copyright: $(indent <<<"$crt_copyright")
  Licence:   Zope Public License 2.1 (SPDX: ZPL-2.1); the startup code (mingw-w64-crt/crt) is in
             the public domain; gnuregex.dll's number formatting (mingw-w64-crt/gdtoa,
             mingw_pformat.c) is under the Lucent licence: see the copyright file
  Texts:     $crt_pkg.copyright

GCC runtime
  In:        bin/brixel.dll, bin/gnuregex.dll: crtbegin.o, crtend.o and parts of libgcc
             (stack probes, constructors, 64-bit division), linked statically; bin/zlib1.dll:
             crtbegin.o, crtend.o and parts of libgcc, linked by Debian's build of $zlib_pkg,
             with that build's toolchain
  Origin:    $(origin "$gcc_pkg")
  Copyright: $(indent <<<"$gcc_copyright")
  Licence:   GNU General Public License, version 3 or later, with the GCC Runtime Library
             Exception, version 3.1 (SPDX: GPL-3.0-or-later WITH GCC-exception-3.1); the exception
             allows shipping code compiled with GCC under terms of one's choice
  Texts:     GPL-3.txt, $gcc_pkg.copyright (which holds the exception's text)
EOF
} >"$out/NOTICES.txt"
