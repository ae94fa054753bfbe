#!/usr/bin/env bash
# make-dist.sh deletes DEST before staging into it: each DEST it must refuse stays as it was, with
# an exit code of 2, a reason and no step taken; a missing or empty folder, or a staging it made
# (marked), is replaced. An unmarked one is refused: a dist/ copied out as the README says, and a
# staging from before the marker. A build folder configured with the test signature key is refused
# the same way, and so is one that is not configured, not built or out of date, before DEST is
# touched: a missing DEST stays missing, an existing staging byte for byte as it was.
# Runs a copy of the scripts in a scratch checkout, with HOME inside it, a stand-in cmake that
# stages a few files, and an rm and a cmake that act only inside the scratch folder (a refusal
# that slipped would otherwise delete or fill real folders).
set -uo pipefail
scripts=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/make-dist-test.XXXXXX")
trap '/bin/rm -rf "$scratch"' EXIT
checkout=$scratch/checkout home=$scratch/home tools=$scratch/tools elsewhere=$scratch/elsewhere
mkdir -p "$tools"
# No real signing of the stand-ins, whatever this shell has set.
unset BRIXEL_SIGN_CERT BRIXEL_SIGN_KEY BRIXEL_SIGN_PASS BRIXEL_SIGN_CA

# Writes SHA256SUMS in folder $1 over the files given after it, as make-dist.sh does.
sums() {
  local dir=$1
  shift
  (cd "$dir" && sha256sum "$@" >SHA256SUMS)
}
# The checkout with its source and build folders, the home folder, and folders elsewhere that a
# DEST may be; made anew for every case. $1 is the build folder's CMakeCache.txt ("none": no cache);
# $2 the build folder's state, as its ninja's dry run tells it (see the stand-in cmake below):
# built (nothing to do), unbuilt (configured only: no .ninja_log), stale (steps to run),
# regenerate (its CMake files changed), broken (the dry run fails), makefiles (not a Ninja build).
fixture() {
  /bin/rm -rf "$checkout" "$home" "$elsewhere"
  mkdir -p "$checkout/scripts" "$checkout/.git" "$checkout/brixel" "$checkout/build/mingw32/bin" "$home"
  cp "$scripts/make-dist.sh" "$scripts/sign-pe.sh" "$checkout/scripts/"
  cp -R "$scripts/dist" "$checkout/scripts/"
  : >"$checkout/scripts/dist/sbom.py"  # a stand-in: the bill of materials reads a real build
  # Stand-ins for the steps that read a real build (its gnulib tree, this machine's packages).
  for step in notices regex-source; do printf '#!/bin/sh\n' >"$checkout/scripts/dist/$step.sh"; done
  echo "# Changelog" >"$checkout/CHANGELOG.md"
  for folder in "$checkout" "$checkout/build/mingw32" "$home"; do
    echo keep >"$folder/marker"
  done
  echo "ref: refs/heads/main" >"$checkout/.git/HEAD"
  echo "int f(void);" >"$checkout/brixel/brixel.h"
  echo built >"$checkout/build/mingw32/bin/brixel.dll"
  local generator=Ninja
  [[ "$2" == makefiles ]] && generator="Unix Makefiles"
  [[ "$1" == none ]] || printf '# This is the CMakeCache file.\nCMAKE_GENERATOR:INTERNAL=%s\nCMAKE_PROJECT_VERSION:STATIC=4.57\n%s\n' \
    "$generator" "$1" >"$checkout/build/mingw32/CMakeCache.txt"
  [[ "$2" == unbuilt ]] || echo "# ninja log v5" >"$checkout/build/mingw32/.ninja_log"
  case $2 in
    unbuilt | stale) printf '[1/3] Building CXX object brixel/CMakeFiles/brixel.dir/exports.cpp.obj\n[2/3] Linking CXX shared library bin/brixel.dll\n[3/3] Generating brixel.lib\n' ;;
    regenerate) echo "[0/1] Re-running CMake..." ;;
    broken) echo "ninja: error: loading 'build.ninja': No such file or directory" ;;
    *) echo "ninja: no work to do." ;;
  esac >"$checkout/build/mingw32/dry-run"
  [[ "$2" == broken ]] && : >"$checkout/build/mingw32/dry-run-fails"

  mkdir -p "$elsewhere"/{empty,unrelated,staged/bin,old/bin,old/include}
  echo notes >"$elsewhere/unrelated/notes.txt"
  echo file >"$elsewhere/a-file"
  ln -s "$checkout" "$elsewhere/link-to-checkout"
  # A staging made by make-dist.sh, with its marker and a file not among the deliverables.
  echo staged >"$elsewhere/staged/bin/brixel.dll"
  echo stale >"$elsewhere/staged/stale.txt"
  sums "$elsewhere/staged" bin/brixel.dll
  echo "A staging of scripts/make-dist.sh" >"$elsewhere/staged/.brixel-dist"
  # One made before the marker: its SHA256SUMS lists exactly its files.
  echo old >"$elsewhere/old/bin/brixel.dll"
  echo old >"$elsewhere/old/include/brixel.h"
  sums "$elsewhere/old" bin/brixel.dll include/brixel.h
  # A shipped dist/ copied out without its marker: every file of a staging, SHA256SUMS over them.
  mkdir -p "$elsewhere/copied"/{bin,include,lib/cmake/brixel}
  for f in bin/brixel.dll bin/zlib1.dll bin/gnuregex.dll bin/updateprep.exe include/brixel.h \
    lib/libbrixel.dll.a lib/brixel.lib lib/brixel.def lib/cmake/brixel/brixel-config.cmake \
    lib/cmake/brixel/brixel-config-version.cmake; do
    echo "shipped $f" >"$elsewhere/copied/$f"
  done
  (cd "$elsewhere/copied" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS)
  # Someone else's folders whose SHA256SUMS lists exactly their files: a release download, and one
  # with our names outside our folders.
  mkdir -p "$elsewhere/download" "$elsewhere/lookalike/bin" "$elsewhere/lookalike/include" "$elsewhere/lookalike/src"
  echo tarball >"$elsewhere/download/tool-1.2.tar.gz"
  sums "$elsewhere/download" tool-1.2.tar.gz
  echo dll >"$elsewhere/lookalike/bin/brixel.dll"
  echo header >"$elsewhere/lookalike/include/brixel.h"
  echo source >"$elsewhere/lookalike/src/main.c"
  sums "$elsewhere/lookalike" bin/brixel.dll include/brixel.h src/main.c
  # Such stagings with something of someone else's in them, or with a listed file gone.
  cp -a "$elsewhere/old" "$elsewhere/unlisted"
  echo extra >"$elsewhere/unlisted/bin/extra.dll"
  cp -a "$elsewhere/old" "$elsewhere/leftover-folder"
  mkdir "$elsewhere/leftover-folder/obj"
  cp -a "$elsewhere/old" "$elsewhere/listed-missing"
  /bin/rm "$elsewhere/listed-missing/include/brixel.h"
  cp -a "$elsewhere/old" "$elsewhere/linked"
  ln -s /etc/hostname "$elsewhere/linked/bin/hostname"
  mkdir -p "$elsewhere/escaping"
  echo "0000000000000000000000000000000000000000000000000000000000000000  ../a-file" >"$elsewhere/escaping/SHA256SUMS"
}

# The staged brixel.dll: a PE file's first bytes, whose time stamp the release archive takes.
/usr/bin/python3 -c 'import struct, sys
open(sys.argv[1], "wb").write(b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<HHI", 0x14C, 0, 1700000000))' \
  "$tools/brixel.dll"
# Both refuse to act outside the scratch folder.
cat >"$tools/cmake" <<'STUB'
#!/usr/bin/env bash
echo "cmake $*" >>"$SCRATCH/steps"
# cmake --build BUILD -- -n: ninja's dry run, as the fixture wrote it into BUILD; never a build.
if [[ "$1" == --build ]]; then
  if [[ $# -ne 4 || "$3 $4" != "-- -n" ]]; then
    echo "cmake --build other than a dry run refused: $*" >&2
    exit 1
  fi
  cat "$2/dry-run"
  [[ ! -e "$2/dry-run-fails" ]]
  exit
fi
# cmake --install BUILD --prefix DEST: stages stand-ins of the deliverables.
prefix=${@: -1}
if [[ "$(realpath -m -- "$prefix")" != "$SCRATCH"/* ]]; then
  echo "cmake --install outside the scratch folder refused: '$prefix'" >&2
  exit 1
fi
mkdir -p "$prefix/bin" "$prefix/include" "$prefix/lib"
for f in bin/gnuregex.dll bin/updateprep.exe include/brixel.h lib/brixel.def; do echo "$f" >"$prefix/$f"; done
cp "$SCRATCH/tools/brixel.dll" "$prefix/bin/brixel.dll"
STUB
cat >"$tools/rm" <<'STUB'
#!/usr/bin/env bash
echo "rm $*" >>"$SCRATCH/steps"
for arg; do
  [[ "$arg" == -* ]] && continue
  resolved=$(realpath -m -- "$arg" 2>/dev/null) || resolved=
  if [[ -z "$arg" || "$resolved" != "$SCRATCH"/* ]]; then
    echo "rm outside the scratch folder refused: '$arg'" >&2
    exit 1
  fi
done
exec /bin/rm "$@"
STUB
chmod +x "$tools/cmake" "$tools/rm"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# Every path in the scratch folder with its type, size, mode and time, and every file's content:
# what a refusal must not change.
snapshot() {
  find "$scratch" -mindepth 1 -path "$scratch/steps" -prune -o -printf '%p %y %s %m %T@\n' | LC_ALL=C sort
  find "$scratch" -path "$scratch/steps" -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
}
# Runs make-dist.sh from the checkout with DEST $1; sets status, err and steps. The build folder's
# cache is $2; "again" runs it on what the previous run left. The release folder is $3 if given
# (BRIXEL_RELEASE_DIR), else the build folder's release/. The build folder's state is $4 (built
# unless given).
run() {
  [[ "$2" == again ]] || fixture "$2" "${4:-built}"
  /bin/rm -f "$scratch/steps"
  before=$(snapshot)
  local release=(env -u BRIXEL_RELEASE_DIR)
  [[ -n "${3:-}" ]] && release=(env BRIXEL_RELEASE_DIR="$3")
  err=$(cd "$checkout" && SCRATCH=$scratch HOME=$home PATH="$tools:$PATH" \
    "${release[@]}" bash scripts/make-dist.sh build/mingw32 "$1" 2>&1 >/dev/null)
  status=$?
  steps=$(cat "$scratch/steps" 2>/dev/null)
}

plain="BRIXEL_SIGNATURE_KEY_SOURCE:INTERNAL=file"
# DEST as given (from the checkout), the reason the refusal names, a path that must stay, the
# build folder's cache (empty: a deliverables build's), the release folder (empty: the build's),
# the build folder's state (empty: built and up to date).
refusals=(
  "|empty|$checkout/marker"
  "/|root folder|$checkout/marker"
  "$home|home folder|$home/marker"
  "$home/|home folder|$home/marker"
  "$scratch|home folder|$home/marker"
  "$checkout|checkout|$checkout/marker"
  ".|checkout|$checkout/marker"
  "build/..|checkout|$checkout/marker"
  "$elsewhere/link-to-checkout|checkout|$checkout/marker"
  "build|build folder|$checkout/build/mingw32/marker"
  "build/mingw32|build folder|$checkout/build/mingw32/marker"
  "build/./mingw32/|build folder|$checkout/build/mingw32/marker"
  "/usr|directly under the root folder|/usr/bin"
  "/etc|directly under the root folder|/etc/passwd"
  "/home|directly under the root folder|/home"
  "/brixel-dist-test-missing|directly under the root folder|$checkout/marker"
  ".git|not a staging|$checkout/.git/HEAD"
  "brixel|not a staging|$checkout/brixel/brixel.h"
  "build/mingw32/bin|not a staging|$checkout/build/mingw32/bin/brixel.dll"
  "$elsewhere/unrelated|not a staging|$elsewhere/unrelated/notes.txt"
  "$elsewhere/copied|not a staging|$elsewhere/copied/bin/brixel.dll"
  "$elsewhere/old|not a staging|$elsewhere/old/include/brixel.h"
  "$elsewhere/download|not a staging|$elsewhere/download/tool-1.2.tar.gz"
  "$elsewhere/lookalike|not a staging|$elsewhere/lookalike/src/main.c"
  "$elsewhere/unlisted|not a staging|$elsewhere/unlisted/bin/extra.dll"
  "$elsewhere/leftover-folder|not a staging|$elsewhere/leftover-folder/obj"
  "$elsewhere/listed-missing|not a staging|$elsewhere/listed-missing/bin/brixel.dll"
  "$elsewhere/linked|not a staging|$elsewhere/linked/bin/brixel.dll"
  "$elsewhere/escaping|not a staging|$elsewhere/a-file"
  "$elsewhere/a-file|not a folder|$elsewhere/a-file"
  "build/mingw32/dist|test signature key|$checkout/build/mingw32/marker|BRIXEL_TEST_SIGNATURE_KEY:STRING=133457799BBCDFF1"
  "$elsewhere/staged|test signature key|$elsewhere/staged/stale.txt|BRIXEL_TEST_SIGNATURE_KEY:UNINITIALIZED=133457799BBCDFF1"
  "$elsewhere/staged|test signature key|$elsewhere/staged/stale.txt|BRIXEL_SIGNATURE_KEY_SOURCE:INTERNAL=test"
  "$elsewhere/staged|no CMakeCache.txt|$elsewhere/staged/stale.txt|none"
  "$elsewhere/missing|no CMakeCache.txt|$checkout/build/mingw32/marker|none"
  "$elsewhere/staged|has not been built|$elsewhere/staged/stale.txt|||unbuilt"
  "$elsewhere/missing|has not been built|$checkout/build/mingw32/marker|||unbuilt"
  "build/mingw32/dist|has not been built|$checkout/build/mingw32/marker|||unbuilt"
  "$elsewhere/staged|out of date with the sources (3 step(s) to run, the first: Building CXX object|$elsewhere/staged/stale.txt|||stale"
  "$elsewhere/missing|out of date with the sources (3 step(s) to run|$checkout/build/mingw32/marker|||stale"
  "$elsewhere/staged|out of date with the sources (1 step(s) to run, the first: Re-running CMake...)|$elsewhere/staged/stale.txt|||regenerate"
  "$elsewhere/missing|dry run failed (ninja: error: loading 'build.ninja'|$checkout/build/mingw32/marker|||broken"
  "$elsewhere/staged|not a Ninja build folder|$elsewhere/staged/stale.txt|||makefiles"
  "$elsewhere/staged|test signature key|$elsewhere/staged/stale.txt|BRIXEL_TEST_SIGNATURE_KEY:STRING=133457799BBCDFF1||stale"
  "build/mingw32/release|release folder|$checkout/build/mingw32/marker"
  "build/mingw32/release/dist|release folder|$checkout/build/mingw32/marker"
  "$elsewhere/staged|release folder|$elsewhere/staged/stale.txt||$elsewhere/staged/release"
  "$elsewhere/staged|release folder|$elsewhere/staged/stale.txt||$elsewhere/staged"
  "$elsewhere/staged/bin|release folder|$elsewhere/staged/stale.txt||$elsewhere/staged"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r dest reason kept cache release state <<<"$row"
  run "$dest" "${cache:-$plain}" "$release" "$state"
  ((status == 2)) || fail "DEST '$dest': exit code $status, not 2 ($err)"
  [[ "$err" == *"$reason"* ]] || fail "DEST '$dest': the reason does not name the $reason: $err"
  [[ "$err" != *$'\n'* ]] || fail "DEST '$dest': the refusal is not one line: $err"
  # Only the build folder's dry run may have been asked.
  taken=$(grep -v -x 'cmake --build build/mingw32 -- -n' <<<"$steps")
  [[ -z "$taken" ]] || fail "DEST '$dest': steps were taken: $taken"
  # A build folder refused for its state is named, with what to run.
  if [[ "$state" =~ ^(unbuilt|stale|regenerate|broken)$ && "$reason" != "test signature key" ]] &&
    [[ "$err" != *"BUILD_DIR 'build/mingw32'"*"build it first: cmake --build --preset mingw32"* ]]; then
    fail "DEST '$dest', build folder $state: the refusal names neither it nor what to run: $err"
  fi
  [[ -e "$kept" ]] || fail "DEST '$dest': $kept is gone"
  [[ "$(snapshot)" == "$before" ]] || fail "DEST '$dest': the scratch folder changed"
done

# DEST as given, the build folder's cache (empty: a deliverables build's), the release folder
# (empty: the build's). Each is staged, then staged again over what the first run left; the
# archive is in the release folder, and only there.
accepted=(
  "build/mingw32/dist"
  "$elsewhere/missing"
  "$elsewhere/missing/and/below"
  "$elsewhere/empty"
  "$elsewhere/staged"
  "$elsewhere/staged|BRIXEL_TEST_SIGNATURE_KEY:STRING="
  "$elsewhere/staged||$elsewhere/release"
)
for row in "${accepted[@]}"; do
  IFS='|' read -r dest cache release <<<"$row"
  target=$dest
  [[ "$dest" == /* ]] || target=$checkout/$dest
  for pass in first again; do
    what="DEST '$dest' ($pass run)"
    if [[ $pass == first ]]; then run "$dest" "${cache:-$plain}" "$release"; else run "$dest" again "$release"; fi
    ((status == 0)) || fail "$what: exit code $status ($err)"
    [[ -f "$target/bin/brixel.dll" && -f "$target/SHA256SUMS" && -f "$target/.brixel-dist" ]] ||
      fail "$what: not staged with its marker"
    cmp -s "$target/bin/brixel.dll" "$tools/brixel.dll" || fail "$what: old content left"
    [[ ! -e "$target/stale.txt" ]] || fail "$what: old content left"
    listed=$(sed -E 's/^[0-9a-f]{64}  //' "$target/SHA256SUMS" 2>/dev/null | tr '\n' ' ')
    [[ "$listed" == "CHANGELOG.md bin/brixel.dll bin/gnuregex.dll bin/updateprep.exe include/brixel.h lib/brixel.def " ]] ||
      fail "$what: SHA256SUMS lists '$listed'"
    (cd "$target" && sha256sum --quiet --strict -c SHA256SUMS) >/dev/null 2>&1 || fail "$what: sha256sum -c fails"
    [[ -f "$checkout/build/mingw32/marker" ]] || fail "$what: the build folder lost its content"
    archive=${release:-$checkout/build/mingw32/release}/brixel-4.57-win32.zip
    [[ -f "$archive" && -f "$archive.sha256" ]] || fail "$what: no archive $archive"
    [[ -z "$release" || ! -e "$checkout/build/mingw32/release" ]] || fail "$what: an archive in the build's release/"
  done
done

((failures == 0)) && echo "make-dist.sh: every refusal changed nothing; missing, empty and its own marked stagings were replaced"
exit $((failures != 0))
