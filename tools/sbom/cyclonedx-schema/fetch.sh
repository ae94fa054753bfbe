#!/usr/bin/env bash
# Copies CycloneDX's published JSON schemas for the bill of materials (bom-1.6 and the spdx and
# jsf schemas it refers to) anew from the npm package named in README.md, byte for byte, with
# their SHA256SUMS. The test validates against the copies beside this script, so it needs no
# network; run this only to move to another version of the package (then update README.md).
# Usage: tools/sbom/cyclonedx-schema/fetch.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
package=@cyclonedx/cyclonedx-library@10.3.0
files=(bom-1.6.SNAPSHOT.schema.json spdx.SNAPSHOT.schema.json jsf-0.82.SNAPSHOT.schema.json)
tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT
timeout 180 npm pack --silent --cache "$tmp/cache" --pack-destination "$tmp" "$package" >/dev/null
tar -xzf "$tmp"/*.tgz -C "$tmp" package/LICENSE "${files[@]/#/package/res/schema/}"
for f in "${files[@]}"; do cp "$tmp/package/res/schema/$f" "$here/$f"; done
cp "$tmp/package/LICENSE" "$here/LICENSE"
(cd "$here" && sha256sum "${files[@]}" >SHA256SUMS)
echo "copied ${files[*]} from $package"
