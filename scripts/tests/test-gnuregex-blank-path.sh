#!/usr/bin/env bash
# Usage: test-gnuregex-blank-path.sh BUILD_DIR HOST CC GNULIB_TOOL MAKE
# The gnulib step of BUILD_DIR, run again in a folder whose path has blanks (as a checkout's may),
# ends with the same libgnu.a and <regex.h> as BUILD_DIR's: configure accepts the folder, and no
# path of it reaches the library.
set -uo pipefail
if [[ $# -ne 5 ]]; then
  echo "usage: test-gnuregex-blank-path.sh BUILD_DIR HOST CC GNULIB_TOOL MAKE" >&2
  exit 2
fi
build=$1 host=$2 cc=$3 gnulib_tool=$4 make=$5
script=$(cd "$(dirname "$0")/../../cmake/gnuregex" && pwd)/build-gnulib.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/gnuregex blank path.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
root="$scratch/a checkout/build/gnuregex"

# A gnulib build takes half a minute; a hung one is stopped.
if ! timeout 600 sh "$script" "$root" "$host" "$cc" "$gnulib_tool" "$make" >"$scratch/out.log" 2>&1; then
  echo "FAIL: the gnulib step failed under '$root' or did not end within 600 s:"
  tail -n 30 "$scratch/out.log"
  exit 1
fi
failures=0
for file in build/gllib/libgnu.a include/regex.h; do
  cmp -- "$root/$file" "$build/gnuregex/$file" ||
    { echo "FAIL: $file differs from $build/gnuregex/$file"; failures=$((failures + 1)); }
done
((failures == 0)) && echo "gnulib's regex built under a path with blanks: the same libgnu.a and regex.h"
exit $((failures != 0))
