#!/usr/bin/env bash
# Usage: make-dist.sh BUILD_DIR DEST
# Fills DEST from a built i686 build folder, as shipped:
#   bin/      brixel.dll, zlib1.dll, gnuregex.dll, updateprep.exe
#   include/  brixel.h
#   lib/      libbrixel.dll.a (MinGW import library), brixel.lib (for Visual C++), brixel.def,
#             cmake/brixel/ (the CMake package)
#   licenses/ the third parties' notices and licence texts; source/ GNU regex's corresponding source
#   sbom/     the software bill of materials; CHANGELOG.md
#   SHA256SUMS over every other file, written after signing (see sign-pe.sh; optional)
#   .brixel-dist  marks DEST as a staging of this script; not a deliverable, not in SHA256SUMS
# and the release archive brixel-VERSION-win32.zip (with its .sha256) of DEST in the release folder:
# BRIXEL_RELEASE_DIR if set, else BUILD_DIR/release. Tests and trial stagings set it to a folder of
# their own, so that a release archive made (and signed) earlier is never replaced by theirs.
# DEST is replaced whole, and only when it is missing, an empty folder or a staging this script
# made: one with .brixel-dist. Anything else is refused with exit code 2 and nothing is changed:
# a dist/ copied out without its marker and a staging from before the marker alike; so are the root
# folder, a folder directly under it, a folder that is or holds the home folder, this checkout or
# BUILD_DIR, one that is, holds or lies inside the release folder, and a BUILD_DIR configured with
# the test signature key, or one that is not configured, not built or not up to date.
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: make-dist.sh BUILD_DIR DEST" >&2
  exit 2
fi
build=$1 dest=$2
here=$(cd "$(dirname "$0")" && pwd)
marker=.brixel-dist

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
# The archive holds the staging: neither may hold the other.
release=$(realpath -m -- "${BRIXEL_RELEASE_DIR:-$build/release}")
if holds "$target" "$release" || holds "$release" "$target"; then
  refuse "it is, holds or lies inside the release folder $release"
fi
# /usr, /etc, /home, /tmp: a system's own, even when empty (a fresh machine's /home is).
[[ "$target" == /*/* ]] || refuse "it is a folder directly under the root folder ($target)"

if [[ -e "$target" ]]; then
  [[ -d "$target" ]] || refuse "it is not a folder"
  entries=$(find "$target" -mindepth 1 -maxdepth 1 -printf x -quit 2>/dev/null) ||
    refuse "its content cannot be read"
  # Only the marker tells a staging of ours: a copied-out dist/ has every file a staging has, its
  # SHA256SUMS listing exactly them, and is someone's delivery.
  if [[ -n "$entries" && ! (-f "$target/$marker" && ! -L "$target/$marker") ]]; then
    refuse "it is not empty, and not a staging of make-dist.sh: it has no $marker (a copied-out dist/ or an older staging is not replaced either)"
  fi
fi

# The test key is public: what is built with it must never be staged for shipping. A build
# without a cache cannot tell which key it took.
cache=$build/CMakeCache.txt
refuse_build() {
  echo "make-dist.sh: not staging BUILD_DIR '$build': $1. Nothing was changed." >&2
  exit 2
}
[[ -f "$cache" ]] ||
  refuse_build "it has no CMakeCache.txt (configure and build it first: cmake --preset mingw32 && cmake --build --preset mingw32)"
if grep -q -E '^BRIXEL_TEST_SIGNATURE_KEY(:[A-Za-z]+)?=.*[^[:space:]]' "$cache" ||
  grep -q -E '^BRIXEL_SIGNATURE_KEY_SOURCE(:[A-Za-z]+)?=test[[:space:]]*$' "$cache"; then
  refuse_build "it was configured with the test signature key (BRIXEL_TEST_SIGNATURE_KEY), which must never ship; stage the deliverables build (cmake --preset mingw32)"
fi

# What is staged is what the build made from the sources as they are now: a folder never built, or
# built from older sources, would fail half-way through the install or stage old files. Ninja's
# dry run tells which.
build_command="cmake --build $build"
[[ "$(realpath -m -- "$build")" == "$checkout/build/mingw32" ]] && build_command="cmake --build --preset mingw32"
grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache" ||
  refuse_build "it is not a Ninja build folder, whose dry run tells whether it is up to date (configure it with: cmake --preset mingw32)"
pending=$(cmake --build "$build" -- -n 2>&1) ||
  refuse_build "its dry run failed ($(tail -n 1 <<<"$pending")); build it first: $build_command"
if [[ "$pending" != *"ninja: no work to do."* ]]; then
  # Ninja keeps its log from the first build that ran a step.
  [[ -f "$build/.ninja_log" ]] || refuse_build "it has not been built (build it first: $build_command)"
  # Ninja numbers its steps [done/total]; the first one says what changed.
  first=$(grep -m 1 '^\[[0-9]*/[0-9]*\] ' <<<"$pending" || true)
  if [[ "$first" =~ ^\[[0-9]+/([0-9]+)\]\ (.*)$ ]]; then
    first="${BASH_REMATCH[1]} step(s) to run, the first: ${BASH_REMATCH[2]}"
  fi
  refuse_build "it is out of date with the sources (${first:-its dry run has work to do}); build it first: $build_command"
fi

rm -rf -- "$target"
mkdir -p -- "$target"
# Written first: a staging that fails half-way is still known as this script's and replaced.
echo "A staging of scripts/make-dist.sh, which replaces this folder whole. Not a deliverable." >"$target/$marker"
cmake --install "$build" --prefix "$target" >/dev/null
"$here/sign-pe.sh" "$target/bin/brixel.dll" "$target/bin/gnuregex.dll" "$target/bin/updateprep.exe"
# What a release needs beside the files, in this order (each step may read what those before it
# wrote): the third parties' notices and licence texts; GNU regex's corresponding source; the
# changelog; the software bill of materials over every file above.
"$here/dist/notices.sh" "$build" "$target"
"$here/dist/regex-source.sh" "$build" "$target"
cp -- "$checkout/CHANGELOG.md" "$target/CHANGELOG.md"
/usr/bin/python3 "$here/dist/sbom.py" "$build" "$target"
(cd "$target" && find . -type f ! -path ./SHA256SUMS ! -path "./$marker" -printf '%P\n' | LC_ALL=C sort |
  xargs -d '\n' sha256sum >SHA256SUMS)
# The versioned release archive of the staging, and its checksum.
BRIXEL_RELEASE_DIR=$release "$here/dist/zip.sh" "$build" "$target"
