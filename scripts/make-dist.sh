#!/usr/bin/env bash
# Usage: make-dist.sh BUILD_DIR DEST
# Fills DEST from a built i686 build folder, as shipped:
#   bin/      brixel.dll, zlib1.dll, gnuregex.dll, updateprep.exe
#   include/  brixel.h
#   lib/      libbrixel.dll.a (MinGW import library), brixel.lib (for Visual C++), brixel.def,
#             cmake/brixel/ (the CMake package)
#   SHA256SUMS over every other file, written after signing (see sign-pe.sh; optional)
# DEST is replaced whole. An empty DEST, the root folder, and a folder that is or holds the home
# folder, this checkout or BUILD_DIR are refused with exit code 2, and nothing is changed.
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: make-dist.sh BUILD_DIR DEST" >&2
  exit 2
fi
build=$1 dest=$2
here=$(cd "$(dirname "$0")" && pwd)

# DEST is deleted and made anew, so it must be a folder of its own (a staging folder inside the
# build folder is one). Symbolic links are followed: a link to a refused folder is refused too.
refuse() {
  echo "make-dist.sh: not replacing DEST '$dest': $1. Nothing was changed; give a folder of its own." >&2
  exit 2
}
# Whether folder $1 is folder $2 or holds it.
holds() { [[ "$1" == "$2" || "$2" == "$1"/* ]]; }
[[ -n "$dest" ]] || refuse "it is empty"
target=$(realpath -m -- "$dest")
[[ "$target" != / ]] || refuse "it is the root folder"
if [[ -n "${HOME:-}" ]] && holds "$target" "$(realpath -m -- "$HOME")"; then
  refuse "it is or holds the home folder $HOME"
fi
checkout=$(realpath -m -- "$here/..")
holds "$target" "$checkout" && refuse "it is or holds the checkout $checkout"
holds "$target" "$(realpath -m -- "$build")" && refuse "it is or holds the build folder $build"

rm -rf "$dest"
cmake --install "$build" --prefix "$dest" >/dev/null
"$here/sign-pe.sh" "$dest/bin/brixel.dll" "$dest/bin/gnuregex.dll" "$dest/bin/updateprep.exe"
(cd "$dest" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS)
