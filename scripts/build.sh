#!/usr/bin/env bash
# Installs what is missing, builds the deliverables (i686) into dist/ and shows the library
# answering: the x86_64 twin of brixel.dll called through the host caller tool under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake --preset mingw32  # shows where the signature key file is, and when it is new
cmake --build --preset mingw32
# bin/, include/, lib/, licenses/, source/, sbom/, CHANGELOG.md and SHA256SUMS, signed when
# BRIXEL_SIGN_CERT and BRIXEL_SIGN_KEY are set; and the release zip in build/mingw32/release/.
scripts/make-dist.sh build/mingw32 dist
echo "Deliverables in $(pwd)/dist (check with: cd dist && sha256sum -c SHA256SUMS):"
(cd dist && find . -type f -printf '%10s  %P\n' | LC_ALL=C sort -k2)

cmake --preset mingw64
cmake --build --preset mingw64 --target hostcall
build/mingw64/wine-run --init
trap 'build/mingw64/wine-run --stop' EXIT
echo "The library answering (x86_64 build under Wine):"
(cd build/mingw64/bin && ../wine-run hostcall.exe WinApiVersion)
