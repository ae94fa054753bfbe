#!/usr/bin/env bash
# Runs on this machine, as the shipped_dist fixture of the mingw32-guest build: stages the
# deliverables build for the guest's tests of the shipped files, and shows that the staging is
# what that build makes from the sources as they are now.
#   stage-shipped.sh BUILD DIST
# 1. scripts/make-dist.sh BUILD DIST: as shipped, signed when BRIXEL_SIGN_CERT and BRIXEL_SIGN_KEY
#    are set. It refuses, before DIST is touched, a BUILD that is not configured, not built or not
#    up to date with the sources (a dry run of its ninja has work to do), saying what to run.
# 2. DIST holds exactly the files that BUILD installs (besides SHA256SUMS, its marker and the
#    release's CHANGELOG.md, licenses/, source/ and sbom/), each byte for byte; a PE file that make-dist.sh signed, once its Authenticode signature, the
#    signature's directory entry and the PE checksum are taken out, since signing changes just
#    those.
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: stage-shipped.sh BUILD DIST" >&2
  exit 2
fi
build=$1 dist=$2
root=$(cd "$(dirname "$0")/../.." && pwd)

# Its release archive goes beside the staging, not into BUILD's release/, which may hold a signed one.
BRIXEL_RELEASE_DIR=$(realpath -m -- "$dist")-release bash "$root/scripts/make-dist.sh" "$build" "$dist"

# A fresh unsigned install of the same build to compare with, beside the staging.
fresh=$(mktemp -d "$(dirname "$(realpath -m -- "$dist")")/stage-shipped.XXXXXX")
trap 'rm -rf -- "$fresh"' EXIT
cmake --install "$build" --prefix "$fresh" >/dev/null
python3 - "$fresh" "$dist" <<'PY'
import os, struct, sys

fresh, dist = sys.argv[1:]
# What make-dist.sh signs (sign-pe.sh), and what it adds to the install.
SIGNED = {"bin/brixel.dll", "bin/gnuregex.dll", "bin/updateprep.exe"}
ADDED = {"SHA256SUMS", ".brixel-dist", "CHANGELOG.md"}
# The release's notices, corresponding source and bill of materials: made from the build by
# make-dist.sh's own steps, which their tests check (regex_source_rebuild, dist_sbom).
ADDED_FOLDERS = ("licenses/", "source/", "sbom/")

def files(top):
    found = set()
    for folder, _, names in os.walk(top):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), top).replace(os.sep, "/"))
    return found

def without_signature(data):
    """The PE image as it was before Authenticode signing: no certificate table, no entry for
    it, no checksum, padded to 8 bytes as a signer pads before appending the table."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    optional = pe + 24
    directories = optional + {0x10B: 96, 0x20B: 112}[struct.unpack_from("<H", data, optional)[0]]
    out = bytearray(data)
    if struct.unpack_from("<I", data, directories - 4)[0] > 4:
        entry = directories + 4 * 8  # IMAGE_DIRECTORY_ENTRY_SECURITY
        offset, size = struct.unpack_from("<II", data, entry)
        if size:
            del out[offset:]
        out[entry:entry + 8] = bytes(8)
    out[optional + 64:optional + 68] = bytes(4)
    out += bytes(-len(out) % 8)
    return bytes(out)

built = files(fresh)
staged = {f for f in files(dist) - ADDED if not f.startswith(ADDED_FOLDERS)}
problems = [f"not staged: {f}" for f in sorted(built - staged)]
problems += [f"staged, but not made by the build: {f}" for f in sorted(staged - built)]
signed = 0
for name in sorted(built & staged):
    with open(os.path.join(fresh, name), "rb") as f:
        mine = f.read()
    with open(os.path.join(dist, name), "rb") as f:
        theirs = f.read()
    if mine == theirs:
        continue
    if name in SIGNED:
        try:
            if without_signature(mine) == without_signature(theirs):
                signed += 1
                continue
        except (ValueError, KeyError, struct.error) as error:
            problems.append(f"{name}: {error}")
            continue
    problems.append(f"differs from the build's: {name}")
if problems:
    print("stage-shipped: the staging is not the build's files:", *problems, sep="\n  ")
    sys.exit(1)
print(f"stage-shipped: {dist} holds the {len(built)} files the build makes now"
      f" ({signed} of them signed, the same once the signature is taken out)")
PY
