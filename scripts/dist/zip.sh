#!/usr/bin/env bash
# Usage: zip.sh BUILD_DIR DEST
# The release archive of the staging DEST, made by make-dist.sh as its last step:
#   RELEASE/brixel-<version>-win32.zip         every file of DEST but its marker (.brixel-dist),
#                                              under the top folder brixel-<version>-win32/
#   RELEASE/brixel-<version>-win32.zip.sha256  its SHA-256, in sha256sum's format
# RELEASE is BRIXEL_RELEASE_DIR if set, else BUILD_DIR/release.
# <version> is the build's project version (CMAKE_PROJECT_VERSION in BUILD_DIR's cache); a staged
# CMake package of another version is refused. RELEASE holds only these archives, and the archive
# never lands inside the staging it holds.
# The same staging gives the same bytes: entries in byte order, each folder before its files;
# every time the build's SOURCE_DATE_EPOCH, read from the staged bin/brixel.dll's PE time stamp
# (which the linker took from it, as the bill of materials reads it), not from this shell or the
# checkout's HEAD at staging time; no earlier than 1980 (a ZIP time's first year); modes 644 and
# 755 made on Unix, no extra fields; deflate at level 9.
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: zip.sh BUILD_DIR DEST" >&2
  exit 2
fi
build=$1 dest=$2
fail() {
  echo "zip.sh: $1" >&2
  exit 1
}
cache=$build/CMakeCache.txt
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -n 1; }
version=$(cache_value CMAKE_PROJECT_VERSION)
[[ "$version" =~ ^[0-9]+(\.[0-9]+)*$ ]] ||
  fail "$cache gives no project version (CMAKE_PROJECT_VERSION '$version'): configure the build again"
package=$dest/lib/cmake/brixel/brixel-config-version.cmake
if [[ -f "$package" ]]; then
  package_version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$package")
  [[ "$package_version" == "$version" ]] ||
    fail "the staged CMake package is version '$package_version', the build $version: one of them is stale; build again"
fi

release=$(realpath -m -- "${BRIXEL_RELEASE_DIR:-$build/release}")
target=$(realpath -m -- "$dest")
if [[ "$release" == "$target" || "$release" == "$target"/* ]]; then
  echo "zip.sh: the archive's folder $release is inside the staging $target; stage into another folder" >&2
  exit 2
fi

# TimeDateStamp of the COFF header, after the PE signature at e_lfanew.
epoch=$(/usr/bin/python3 - "$target/bin/brixel.dll" <<'PYTHON'
import struct
import sys

try:
    with open(sys.argv[1], "rb") as f:
        data = f.read(4096)
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[offset:offset + 4] != b"PE\0\0":
        raise ValueError
    print(struct.unpack_from("<I", data, offset + 8)[0])
except (OSError, ValueError, struct.error):
    sys.exit(1)
PYTHON
) || fail "$target/bin/brixel.dll is missing or no PE file: the build's time is read from its time stamp"

name=brixel-$version-win32
mkdir -p -- "$release"
# Written aside and moved into place: an archive that failed half-way is never taken for one.
/usr/bin/python3 - "$target" "$name" "$epoch" "$release/$name.zip.part" <<'PYTHON'
import os
import stat
import sys
import time
import zipfile

dest, top, epoch, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
MARKER = ".brixel-dist"
DOS_FIRST = 315532800  # 1980-01-01 00:00:00 UTC
DOS_LAST = 4354819198  # 2107-12-31 23:59:58 UTC
date_time = time.gmtime(min(max(epoch, DOS_FIRST), DOS_LAST))[:6]

entries = [(top + "/", None)]
for root, dirs, files in os.walk(dest):
    rel = os.path.relpath(root, dest)
    prefix = top + "/" if rel == "." else top + "/" + rel + "/"
    for d in dirs:
        if os.path.islink(os.path.join(root, d)):
            sys.exit(f"zip.sh: {os.path.join(root, d)} is a link; a staging holds files and folders only")
        entries.append((prefix + d + "/", None))
    for f in files:
        path = os.path.join(root, f)
        if rel == "." and f == MARKER:
            continue
        if not stat.S_ISREG(os.lstat(path).st_mode):
            sys.exit(f"zip.sh: {path} is not a plain file; a staging holds files and folders only")
        entries.append((prefix + f, path))
entries.sort(key=lambda entry: entry[0].encode())

with zipfile.ZipFile(out, "w") as archive:
    for name, path in entries:
        info = zipfile.ZipInfo(name, date_time)
        info.create_system = 3  # Unix: the modes below are read as such
        if path is None:
            info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10  # 0x10: MS-DOS folder
            archive.writestr(info, b"")
        else:
            info.external_attr = (stat.S_IFREG | 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as file:
                archive.writestr(info, file.read(), compresslevel=9)
PYTHON
(
  cd "$release"
  mv -f -- "$name.zip.part" "$name.zip"
  sha256sum "$name.zip" >"$name.zip.sha256.part"
  mv -f -- "$name.zip.sha256.part" "$name.zip.sha256"
)
echo "release archive: $release/$name.zip (and .sha256)"
