#!/usr/bin/env bash
# Builds the deliverables of the checked-out commit twice, in two folders and at two times, with
# the same signature key, and compares every file byte for byte, and the release archives that
# make-dist.sh makes of each:
#   1. this checkout's own build folder build/mingw32 (incremental), staged into a temporary folder;
#   2. a clone of the commit in another temporary folder, built from scratch.
# Both are left unsigned (code signatures carry the signing time). dist/ and build/mingw32/release/
# are not touched.
# The key is the one build/mingw32 was built with, taken from where that build took it
# (BRIXEL_SIGNATURE_KEY_SOURCE in its cache: the cache variable, the environment or the key
# file) and handed to the clone's configure step in its environment: never printed, never on a
# command line.
# Usage: scripts/check-reproducible.sh [--keep]   (--keep leaves the temporary folder in place;
# it then holds the key, and says where)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
keep=0
[[ "${1:-}" == "--keep" ]] && keep=1

if [[ -n "$(git status --porcelain --untracked-files=no)" ]]; then
  echo "check-reproducible: the checkout has uncommitted changes; commit them first (the clone builds the commit)." >&2
  exit 1
fi
commit=$(git rev-parse HEAD)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/brixel-repro.XXXXXX")  # readable by its owner only
cleanup() {
  if ((keep)); then
    echo "kept $tmp. It holds the signature key: in plain text in" \
      "$tmp/src/build/mingw32/generated/signature_key/signature_key.h, and in the round keys of" \
      "every brixel.dll built there, as in a shipped one. Delete the folder when done."
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
unset BRIXEL_SIGN_CERT BRIXEL_SIGN_KEY BRIXEL_SIGN_PASS
start=$(date +%s)

echo "== 1: $root (build/mingw32), $(date -u '+%H:%M:%S')"
cmake --preset mingw32 >/dev/null
cmake --build --preset mingw32 >/dev/null
# Its archive goes to a folder of our own: build/mingw32/release may hold a signed release.
BRIXEL_RELEASE_DIR=$tmp/first-release scripts/make-dist.sh build/mingw32 "$tmp/first" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' build/mingw32/CMakeCache.txt | head -n 1)
release_files=("brixel-$version-win32.zip" "brixel-$version-win32.zip.sha256")

# The key as the first build took it. sed and the shell's own reading put it in no process's
# arguments.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" build/mingw32/CMakeCache.txt | head -n 1; }
key_source=$(cache_value BRIXEL_SIGNATURE_KEY_SOURCE)
case $key_source in
  cache)
    key=$(cache_value BRIXEL_SIGNATURE_KEY)
    key_origin="the CMake cache variable BRIXEL_SIGNATURE_KEY of build/mingw32"
    ;;
  environment)
    key=${BRIXEL_SIGNATURE_KEY:-}
    key_origin="the environment variable BRIXEL_SIGNATURE_KEY"
    ;;
  file)
    key_file=$(cache_value BRIXEL_SIGNATURE_KEY_FILE)
    key=$(<"$key_file")
    key_origin="the key file $key_file"
    ;;
  *)
    echo "check-reproducible: build/mingw32 records no signature key source it can hand on ('$key_source')." >&2
    exit 1
    ;;
esac
if [[ -z "$key" ]]; then
  echo "check-reproducible: no signature key found in $key_origin." >&2
  exit 1
fi
echo "== signature key: from $key_origin, as build/mingw32 took it; the clone gets it in its environment"

echo "== 2: fresh clone in $tmp/src, $(date -u '+%H:%M:%S')"
git clone -q --no-local "$root" "$tmp/src"
git -C "$tmp/src" checkout -q "$commit"
(
  cd "$tmp/src"
  # The environment outranks the key file, and the clone has no cache yet.
  export BRIXEL_SIGNATURE_KEY=$key
  cmake --preset mingw32 >/dev/null
  cmake --build --preset mingw32 >"$tmp/second-build.log" 2>&1 || { tail -n 30 "$tmp/second-build.log"; exit 1; }
  env -u BRIXEL_RELEASE_DIR scripts/make-dist.sh build/mingw32 "$tmp/second" >/dev/null
)

echo "== comparing"
status=0
# compare FIRST SECOND NAME: the first build's file against the second's, reported under NAME.
compare() {
  if [[ ! -f "$2" ]]; then
    echo "only in the first build: $3"
    status=1
  elif cmp -s "$1" "$2"; then
    echo "identical: $3"
  else
    echo "DIFFERENT: $3 ($(cmp "$1" "$2" | head -n 1))"
    status=1
  fi
}
while IFS= read -r file; do
  compare "$tmp/first/$file" "$tmp/second/$file" "$file"
done < <(cd "$tmp/first" && find . -type f -printf '%P\n' | LC_ALL=C sort)
while IFS= read -r file; do
  [[ -f "$tmp/first/$file" ]] || { echo "only in the second build: $file"; status=1; }
done < <(cd "$tmp/second" && find . -type f -printf '%P\n' | LC_ALL=C sort)
for file in "${release_files[@]}"; do
  compare "$tmp/first-release/$file" "$tmp/src/build/mingw32/release/$file" "release/$file"
done
# No build folder's path in any file (the second build ran far from the first).
for dir in "$root" "$tmp"; do
  if grep -r -l -a -F "$dir" "$tmp/first" "$tmp/second"; then
    echo "a file names the folder $dir"
    status=1
  fi
done

echo "took $(($(date +%s) - start)) s"
if ((status)); then
  echo "check-reproducible: the two builds DIFFER"
else
  echo "check-reproducible: identical bytes ($(cd "$tmp/first" && find . -type f | wc -l) files; SHA256SUMS $(sha256sum "$tmp/first/SHA256SUMS" | cut -c1-16)...; ${release_files[0]} $(cut -c1-16 "$tmp/first-release/${release_files[1]}")...)"
fi
exit $status
