#!/bin/sh
# build-gnulib.sh ROOT HOST CC GNULIB_TOOL MAKE [CFLAGS]: GNU regex from gnulib, with our patch
# beside this script, into ROOT/build, and ROOT/include/regex.h for its users. HOST "-" is this
# machine (for the allocation sweep, whose CFLAGS add the sanitizers); gnulib's regex is used even
# where the C library has one of its own.
root=$1 host=$2 cc=$3 gnulib_tool=$4 make=$5 cflags=${6:--O2}
log=$root/build.log
fail() { echo "gnuregex: $1 failed; the end of $log:" >&2; tail -n 30 "$log" >&2; exit 1; }
rm -rf "$root/gnulib" "$root/build" && mkdir -p "$root/build" "$root/include" || exit 1
: > "$log"
"$gnulib_tool" --create-testdir --without-tests --dir="$root/gnulib" regex >>"$log" 2>&1 \
  || fail "gnulib-tool"
# Our mends of allocation failures (the patch says which and why).
patch -d "$root/gnulib" -p1 --forward <"$(dirname "$0")/regex-allocation-failures.patch" >>"$log" 2>&1 \
  || fail "patch"
if [ "$host" = - ]; then
  set -- --with-included-regex
  host="this machine"
else
  set -- --host="$host" --enable-threads=windows
fi
# configure's test programs do not free what they allocate: with the sanitizers' flags, a leak
# report must not turn a working feature into a missing one. The source folder is named relative
# to the build folder: configure refuses an absolute one that holds a blank, as a checkout's may.
(cd "$root/build" && ASAN_OPTIONS=detect_leaks=0 ../gnulib/configure "$@" CC="$cc" CFLAGS="$cflags" \
   --disable-dependency-tracking) >>"$log" 2>&1 || fail "configure"
"$make" -C "$root/build" >>"$log" 2>&1 || fail "make"
# The layout switches that configure chose (regoff_t and the size types depend on them)
# come first, then gnulib's header as it stands.
{
  echo "/* <regex.h> for gnuregex.dll: GNU regex from gnulib, configured for $host. */"
  grep '^#define _REGEX_' "$root/build/config.h"
  cat "$root/gnulib/gllib/regex.h"
} > "$root/include/regex.h.new" || fail "header"
mv "$root/include/regex.h.new" "$root/include/regex.h"
