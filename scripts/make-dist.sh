#!/usr/bin/env bash
# Usage: make-dist.sh BUILD_DIR DEST
# Fills DEST from a built i686 build folder, as shipped:
#   bin/      brixel.dll, zlib1.dll, gnuregex.dll, updateprep.exe
#   include/  brixel.h
#   lib/      libbrixel.dll.a (MinGW import library), brixel.def (for lib /def:brixel.def /machine:x86)
#   SHA256SUMS over every other file, written after signing (see sign-pe.sh; optional)
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: make-dist.sh BUILD_DIR DEST" >&2
  exit 2
fi
build=$1 dest=$2
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$dest"
cmake --install "$build" --prefix "$dest" >/dev/null
"$here/sign-pe.sh" "$dest/bin/brixel.dll" "$dest/bin/gnuregex.dll" "$dest/bin/updateprep.exe"
(cd "$dest" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS)
