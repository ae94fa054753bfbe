#!/usr/bin/env bash
# scripts/dist/zip.sh: the release archive holds the staging but its marker under one top folder
# named by the build's version, in byte order, at one time (the staged brixel.dll's PE time stamp,
# which the build's linker took from its SOURCE_DATE_EPOCH; 1980 at the earliest; this shell's
# SOURCE_DATE_EPOCH and the checkout's HEAD play no part), with fixed modes; two stagings of the same files made at other times,
# in another order and with other modes give the same bytes; its .sha256 checks. A staged package
# of another version, a build without a version, a staging holding the archive's folder and a
# staging with a link and one whose brixel.dll is no PE file are refused, and no archive is left.
set -uo pipefail
scripts=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dist-zip-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
build=$scratch/build source=$scratch/source
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The checkout, one commit at a known time, which the build's cache names.
commit_time=1700000000
mkdir -p "$source"
git -C "$source" init -q
GIT_COMMITTER_DATE="@$commit_time +0000" git -C "$source" -c user.name=test -c user.email=test@invalid \
  commit -q --allow-empty -m fixture
# A PE file's first bytes, enough for its COFF header: MZ, e_lfanew, the PE signature, i386, the
# time stamp $2, into $1.
pe_file() {
  /usr/bin/python3 -c 'import struct, sys
open(sys.argv[1], "wb").write(b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<HHI", 0x14C, 0, int(sys.argv[2])))' "$1" "$2"
}
# $1: the cache's version line.
make_build() {
  rm -rf "$build"
  mkdir -p "$build"
  printf '# This is the CMakeCache file.\n%s\nCMAKE_HOME_DIRECTORY:INTERNAL=%s\n' "$1" "$source" >"$build/CMakeCache.txt"
}
# A staging in $1 of package version $2, its brixel.dll stamped $4 (a PE file's time stamp, or
# "text": no PE file); "shuffled" ($3) writes it in another order, with other times and modes.
make_staging() {
  local dest=$1 version=$2 order=${3:-} stamp=${4:-1700000000}
  rm -rf "$dest"
  mkdir -p "$dest"
  local files=(bin/brixel.dll bin/zlib1.dll include/brixel.h lib/cmake/brixel/brixel-config.cmake
    SHA256SUMS CHANGELOG.md)
  [[ "$order" == shuffled ]] && files=(CHANGELOG.md lib/cmake/brixel/brixel-config.cmake SHA256SUMS bin/zlib1.dll
    include/brixel.h bin/brixel.dll)
  for f in "${files[@]}"; do
    mkdir -p "$dest/$(dirname "$f")"
    echo "content of $f" >"$dest/$f"
  done
  [[ "$stamp" == text ]] || pe_file "$dest/bin/brixel.dll" "$stamp"
  printf 'set(PACKAGE_VERSION "%s")\n' "$version" >"$dest/lib/cmake/brixel/brixel-config-version.cmake"
  echo "A staging of scripts/make-dist.sh" >"$dest/.brixel-dist"
  if [[ "$order" == shuffled ]]; then
    chmod 755 "$dest/bin/brixel.dll"
    chmod 600 "$dest/CHANGELOG.md"
    find "$dest" -exec touch -d '2001-02-03 04:05:06' {} +
  fi
}
zip=$build/release/brixel-4.57-win32.zip

# What the archive holds: each entry's name, time, mode bits, creator, extra length, flags.
listing() {
  python3 - "$1" <<'PYTHON'
import sys
import zipfile

for info in zipfile.ZipFile(sys.argv[1]).infolist():
    print(info.filename, "%04d-%02d-%02d %02d:%02d:%02d" % info.date_time, oct(info.external_attr >> 16),
          info.external_attr & 0xFFFF, info.create_system, len(info.extra), info.flag_bits)
PYTHON
}
expected_names="brixel-4.57-win32/ brixel-4.57-win32/CHANGELOG.md brixel-4.57-win32/SHA256SUMS brixel-4.57-win32/bin/ \
brixel-4.57-win32/bin/brixel.dll brixel-4.57-win32/bin/zlib1.dll brixel-4.57-win32/include/ \
brixel-4.57-win32/include/brixel.h brixel-4.57-win32/lib/ brixel-4.57-win32/lib/cmake/ \
brixel-4.57-win32/lib/cmake/brixel/ brixel-4.57-win32/lib/cmake/brixel/brixel-config-version.cmake \
brixel-4.57-win32/lib/cmake/brixel/brixel-config.cmake "

# (case | brixel.dll's PE time stamp | this shell's SOURCE_DATE_EPOCH, or "unset" | the time every
# entry carries). The checkout's commit time is 1700000000: neither it nor the shell's may show.
times=(
  "brixel.dll's time stamp|1234567890|unset|2009-02-13 23:31:30"
  "brixel.dll's time stamp, not this shell's SOURCE_DATE_EPOCH|1234567890|1600000000|2009-02-13 23:31:30"
  "a time stamp before 1980|0|unset|1980-01-01 00:00:00"
  "a time stamp before 1980, not the shell's|0|1600000000|1980-01-01 00:00:00"
)
for row in "${times[@]}"; do
  IFS='|' read -r name stamp epoch when <<<"$row"
  environment=(env -u SOURCE_DATE_EPOCH)
  [[ "$epoch" != unset ]] && environment=(env SOURCE_DATE_EPOCH="$epoch")
  make_build "CMAKE_PROJECT_VERSION:STATIC=4.57"
  make_staging "$scratch/first" 4.57 "" "$stamp"
  make_staging "$scratch/second" 4.57 shuffled "$stamp"
  "${environment[@]}" bash "$scripts/dist/zip.sh" "$build" "$scratch/first" >/dev/null ||
    { fail "$name: the first staging not archived"; continue; }
  cp "$zip" "$scratch/first.zip"
  (cd "$build/release" && sha256sum --quiet --strict -c brixel-4.57-win32.zip.sha256) ||
    fail "$name: the .sha256 does not check"
  "${environment[@]}" bash "$scripts/dist/zip.sh" "$build" "$scratch/second" >/dev/null ||
    { fail "$name: the second staging not archived"; continue; }
  cmp -s "$zip" "$scratch/first.zip" || fail "$name: two stagings of the same files give different archives"
  entries=$(listing "$zip")
  names=$(cut -d' ' -f1 <<<"$entries" | tr '\n' ' ')
  [[ "$names" == "$expected_names" ]] || fail "$name: the archive holds '$names'"
  while read -r entry date clock mode dos system extra flags; do
    want_mode=0o100644 want_dos=0
    [[ "$entry" == */ ]] && want_mode=0o40755 want_dos=16
    [[ "$date $clock" == "$when" ]] || fail "$name: $entry has the time $date $clock, not $when"
    [[ "$mode $dos $system $extra $flags" == "$want_mode $want_dos 3 0 0" ]] ||
      fail "$name: $entry has mode $mode, DOS attributes $dos, creator $system, $extra extra bytes, flags $flags"
  done <<<"$entries"
done

# (case | the cache's version line | the staged package's version | DEST, "release": the archive's
# folder | what the refusal says | brixel.dll's time stamp, "text": no PE file)
refusals=(
  "a stale package|CMAKE_PROJECT_VERSION:STATIC=4.57|4.56|$scratch/first|package is version '4.56', the build 4.57"
  "no version in the cache|CMAKE_PROJECT_NAME:STATIC=brixel_support|4.57|$scratch/first|gives no project version"
  "DEST is the archive's folder|CMAKE_PROJECT_VERSION:STATIC=4.57|4.57|release|inside the staging"
  "a link in the staging|CMAKE_PROJECT_VERSION:STATIC=4.57|4.57|link|is a link"
  "brixel.dll no PE file|CMAKE_PROJECT_VERSION:STATIC=4.57|4.57|$scratch/first|no PE file|text"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r name cache package dest says stamp <<<"$row"
  make_build "$cache"
  case $dest in
    release) dest=$build/release ;;
    link) dest=$scratch/first ;;
  esac
  make_staging "$dest" "$package" "" "${stamp:-1700000000}"
  [[ "$row" == *"|link|"* ]] && ln -s "$source" "$dest/bin/source"
  err=$(bash "$scripts/dist/zip.sh" "$build" "$dest" 2>&1 >/dev/null)
  status=$?
  ((status != 0)) || fail "$name: archived"
  [[ "$err" == *"$says"* ]] || fail "$name: the refusal does not say '$says': $err"
  [[ ! -e "$zip" ]] || fail "$name: an archive was left"
done

((failures == 0)) && echo "zip.sh: one archive for the same files, fixed times, modes and order; stale or misplaced stagings refused"
exit $((failures != 0))
