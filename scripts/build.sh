#!/usr/bin/env bash
# Installs what the build needs and is missing (the tests' packages are the test command's),
# builds the deliverables (i686) into dist/ and shows the library answering: the x86_64 twin of
# brixel.dll called through the host caller tool under Wine, built with the stand-ins its
# examples use (CryptoTools.dll in bin/cryptotools/, the COM server stubs).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build

cmake --preset mingw32  # shows where the signature key file is, and when it is new
cmake --build --preset mingw32
# bin/, include/, lib/, licenses/, source/, sbom/, CHANGELOG.md and SHA256SUMS, signed when
# BRIXEL_SIGN_CERT and BRIXEL_SIGN_KEY are set; and the release zip in build/mingw32/release/.
scripts/make-dist.sh build/mingw32 dist
echo "Deliverables in $(pwd)/dist (check with: cd dist && sha256sum -c SHA256SUMS):"
(cd dist && find . -type f -printf '%10s  %P\n' | LC_ALL=C sort -k2)

cmake --preset mingw64
cmake --build --preset mingw64 --target hostcall cryptotools com_server_stub com_server_noentry
build/mingw64/wine-run --init
trap 'build/mingw64/wine-run --stop' EXIT
echo "The library answering (x86_64 build under Wine):"
(cd build/mingw64/bin && ../wine-run hostcall.exe WinApiVersion)
