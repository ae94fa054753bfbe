#!/usr/bin/env bash
# Usage: regex-source.sh BUILD_DIR DEST
# Writes DEST/source/gnuregex-<gnulib version>-src.tar.gz: the complete corresponding source of
# BUILD_DIR's gnuregex.dll, from which its build.sh makes the same bytes in an empty folder:
#   gnulib/                          gnulib-tool's output as the build made it, before our patch
#   regex-allocation-failures.patch  our changes, applied by build.sh
#   gnuregex.def                     the DLL's exports
#   build.sh                         the build's configure settings (from its config.status) and
#                                    its link step (from build.ninja), with its SOURCE_DATE_EPOCH
#   build-gnulib.sh                  the build's own step, which made gnulib/ with gnulib-tool
#   README
# The archive is reproducible: entries sorted, every time the build's SOURCE_DATE_EPOCH, owner and
# group 0, modes normalized, gzip without name or time.
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: regex-source.sh BUILD_DIR DEST" >&2
  exit 2
fi
build=$1 dest=$2
here=$(cd "$(dirname "$0")" && pwd)
recipe=$here/../../cmake/gnuregex
export LC_ALL=C

fail() {
  echo "regex-source.sh: $1" >&2
  exit 1
}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1; }

gnulib=$build/gnuregex/gnulib
[[ -f "$gnulib/gllib/regcomp.c" && -x "$build/gnuregex/build/config.status" ]] ||
  fail "$build/gnuregex holds no configured gnulib regex; build the folder first"
gnulib_tool=$(cached GNULIB_TOOL)
owner=$(dpkg-query -S "$(realpath -- "$gnulib_tool")" 2>/dev/null | head -n 1) ||
  fail "no Debian package holds the build's gnulib-tool ('$gnulib_tool')"
owner=${owner%%: *}
version=$(dpkg-query -W -f='${Version}' "${owner%%:*}")
name=gnuregex-$version

# The link step as the build runs it: ": && cmake -E env SOURCE_DATE_EPOCH=N COMPILER ARGS && :".
link=$(ninja -C "$build" -t commands bin/gnuregex.dll | tail -n 1)
link=${link#': && '}
link=${link%' && :'}
[[ "$link" =~ ^[^\ ]+\ -E\ env\ SOURCE_DATE_EPOCH=([0-9]+)\ (.*)$ ]] ||
  fail "gnuregex.dll's link step is not of the form this script knows: $link"
epoch=${BASH_REMATCH[1]}
# Inputs are renamed to their places in the archive's build; anything else naming a file of the
# build or the checkout would be missing there, so it stops this script.
args=() plain='^[A-Za-z0-9_./=,+:@%"$-]+$'
# Split as the shell would: ninja quotes a path that holds a blank.
mapfile -t words < <(xargs printf '%s\n' <<<"${BASH_REMATCH[2]}")
for word in "${words[@]}"; do
  case $word in
    */gnuregex.def) word='"$here/gnuregex.def"' ;;
    */libgnu.a) word=build/gllib/libgnu.a ;;
    -Wl,--out-implib,*) word=-Wl,--out-implib,bin/libgnuregex.dll.a ;;
    bin/gnuregex.dll | -* | /usr/bin/* | /usr/lib/*) ;;
    *) fail "gnuregex.dll's link step names '$word', which the archive does not hold" ;;
  esac
  [[ "$word" =~ $plain ]] || fail "a word of the link step needs quoting: $word"
  args+=("$word")
done
[[ " ${args[*]} " == *" -o bin/gnuregex.dll "* ]] || fail "gnuregex.dll's link step has no -o bin/gnuregex.dll"
config=$(cd "$build/gnuregex/build" && ./config.status --config)
[[ -n "$config" ]] || fail "the gnulib build's config.status has no configure settings"

work=$(mktemp -d "${TMPDIR:-/tmp}/regex-source.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
tree=$work/$name
mkdir -p -- "$tree"
cp -R -- "$gnulib" "$tree/gnulib"
# The build's tree carries our patch: taken out again, what remains is gnulib-tool's output.
patch -d "$tree/gnulib" -p1 -R --no-backup-if-mismatch --silent <"$recipe/regex-allocation-failures.patch" ||
  fail "regex-allocation-failures.patch does not come out of $gnulib cleanly: rebuild $build"
if [[ -n "$(find "$tree/gnulib" -name '*.orig' -o -name '*.rej' -o -name autom4te.cache)" ]]; then
  fail "$gnulib holds files gnulib-tool did not write (*.orig, *.rej, autom4te.cache)"
fi
cp -- "$recipe/regex-allocation-failures.patch" "$recipe/gnuregex.def" "$recipe/build-gnulib.sh" "$tree/"

cat >"$tree/build.sh" <<EOF
#!/bin/sh
# build.sh [OUT]: builds gnuregex.dll from this folder alone into OUT/bin (OUT: gnuregex-build in
# the current folder unless given; it must be missing or empty). Needs the MinGW-w64 toolchain
# named below, make and patch.
set -eu
here=\$(cd "\$(dirname "\$0")" && pwd)
out=\${1:-gnuregex-build}
if [ -e "\$out" ] && [ -n "\$(ls -A "\$out")" ]; then
  echo "build.sh: \$out is not empty" >&2
  exit 2
fi
mkdir -p "\$out/bin" "\$out/build"
out=\$(cd "\$out" && pwd)
# gnulib-tool's files with their times kept (else make would run the autotools again), then our
# changes.
cp -Rp "\$here/gnulib" "\$out/gnulib"
patch -d "\$out/gnulib" -p1 --forward --no-backup-if-mismatch <"\$here/regex-allocation-failures.patch"
# The source folder relative to the build folder: configure refuses an absolute one with a blank.
(cd "\$out/build" && ../gnulib/configure $config)
make -C "\$out/build"
# The link as the release's build runs it. The PE time stamps come from SOURCE_DATE_EPOCH, and ld
# derives the DLL's image base from the output name as given: it must stay bin/gnuregex.dll.
cd "\$out"
SOURCE_DATE_EPOCH=$epoch ${args[*]}
echo "build.sh: built \$out/bin/gnuregex.dll"
EOF

cat >"$tree/README" <<EOF
GNU regex for gnuregex.dll: its complete corresponding source
=============================================================

gnuregex.dll is GNU regex from gnulib (Debian package ${owner%%:*} $version), under the GNU Lesser
General Public License, version 2.1 or later (see licenses/ in the release), built for 32-bit
Windows with our changes. This archive holds everything that goes into it:

  gnulib/                          the files gnulib-tool writes for the module regex
                                   (gnulib-tool --create-testdir --without-tests regex), unchanged
  regex-allocation-failures.patch  our changes: allocation failures are reported (REG_ESPACE)
                                   instead of crashing; build.sh applies it
  gnuregex.def                     the DLL's exports: regcomp, regexec and regfree
  build.sh                         configure, make and the link, with the release's settings
  build-gnulib.sh                  the release build's own step, for reference

To build:  sh build.sh OUT      (OUT missing or empty; needs i686-w64-mingw32-gcc, make, patch)

With the toolchain of the release's build machine (the versions are in licenses/NOTICES.txt),
OUT/bin/gnuregex.dll is byte for byte the shipped, unsigned gnuregex.dll. Change gnulib/ or the
patch and build again to make a modified gnuregex.dll: brixel.dll uses only its three exports,
so the new DLL replaces the shipped one beside brixel.dll.
EOF
chmod 755 "$tree/build.sh"

mkdir -p -- "$dest/source"
tar -C "$work" --sort=name --format=gnu --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
  --mode='u+rwX,go+rX,go-w' -cf - "$name" | gzip -9 -n >"$dest/source/$name-src.tar.gz"
