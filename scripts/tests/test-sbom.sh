#!/usr/bin/env bash
# Usage: test-sbom.sh BUILD_DIR
# Stages BUILD_DIR twice with make-dist.sh and checks the bill of materials: valid against
# CycloneDX's published schema (the copies in tools/sbom/cyclonedx-schema), every staged file listed
# with its true SHA-256, and the same bytes from both stagings. Damaged copies must be rejected,
# so a check that passes everything fails here. A missing validator or schema is a failure.
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: test-sbom.sh BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
python=/usr/bin/python3  # Debian's, with python3-jsonschema
check=$here/check-sbom.py

fail() {
  echo "test-sbom: FAIL: $1" >&2
  exit 1
}
"$python" -c 'import jsonschema' 2>/dev/null || fail "no jsonschema for $python (Debian's python3-jsonschema)"

tmp=$(mktemp -d "$build/sbom-test.XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT

# The published schemas, as copied from their npm package, unchanged (their SHA256SUMS).
schemas=$here/../../tools/sbom/cyclonedx-schema
(cd "$schemas" && sha256sum --quiet --strict -c SHA256SUMS) || fail "the schemas in $schemas are not those copied"

# The archives go to a folder of the test's own: the build's release/ may hold a signed release.
for d in a b; do
  BRIXEL_RELEASE_DIR=$tmp/release-$d bash "$here/../make-dist.sh" "$build" "$tmp/$d" >"$tmp/$d.log" 2>&1 ||
    fail "make-dist.sh $d: $(cat "$tmp/$d.log")"
done
# What a real staging holds beside the built files, and its release archive: named by the version
# brixel.h declares, its .sha256 checking, holding the staging's files but the marker under one
# top folder.
for file in licenses/NOTICES.txt CHANGELOG.md; do
  [[ -f "$tmp/a/$file" ]] || fail "the staging has no $file"
done
compgen -G "$tmp/a/source/gnuregex-*-src.tar.gz" >/dev/null || fail "the staging has no source/gnuregex-*-src.tar.gz"
version=$(sed -n 's/^#define BRIXEL_VERSION "\(.*\)"$/\1/p' "$tmp/a/include/brixel.h")
[[ -n "$version" ]] || fail "the staged brixel.h declares no BRIXEL_VERSION"
top=brixel-$version-win32
[[ -f "$tmp/release-a/$top.zip" ]] || fail "no $top.zip in the release folder: $(ls "$tmp/release-a")"
(cd "$tmp/release-a" && sha256sum --quiet --strict -c "$top.zip.sha256") || fail "$top.zip.sha256 does not check"
entries=$("$python" -c 'import sys, zipfile
for name in zipfile.ZipFile(sys.argv[1]).namelist():
    if not name.endswith("/"):
        print(name)' "$tmp/release-a/$top.zip" | LC_ALL=C sort)
staged=$(cd "$tmp/a" && find . -type f ! -path ./.brixel-dist -printf "$top/%P\n" | LC_ALL=C sort)
[[ "$entries" == "$staged" ]] || fail "$top.zip does not hold the staging's files: $(diff <(echo "$staged") <(echo "$entries") | head -n 5)"

bill=$(cd "$tmp/a" && ls sbom/*.cdx.json)
"$python" "$check" "$schemas" "$tmp/a" || fail "the bill of the staging"
cmp "$tmp/a/$bill" "$tmp/b/$bill" || fail "two stagings of one build give different bills"
# A folder of this machine in the bill would differ between two checkouts of one commit.
for folder in "$build" "$(cd "$here/../.." && pwd)" "$tmp"; do
  ! grep -q -F "$folder" "$tmp/a/$bill" || fail "the bill names the folder $folder"
done

# Each damage, in a copy of the staging, must be found: by the schema, by the hash and file
# checks, or by the reference check. edit runs Python on the bill b; f(name) is a file's entry.
edit() {
  "$python" -c "import json, sys
p = sys.argv[1]
b = json.load(open(p))
f = lambda name: next(c for c in b['components'] if c['name'] == name)
$1
json.dump(b, open(p, 'w'))" "$bill"
}
damages=(
  "changed file|printf x >>include/brixel.h"
  "unlisted file|echo extra >bin/extra.txt"
  "listed file gone|rm lib/brixel.def"
  "hash algorithm misspelt|edit \"f('bin/brixel.dll')['hashes'][0]['alg'] = 'SHA256'\""
  "unknown licence id|edit \"f('bin/gnuregex.dll')['components'][0]['licenses'] = [{'license': {'id': 'Not-A-Licence'}}]\""
  "dangling dependency|edit \"b['dependencies'][1]['dependsOn'].append('dll:nowhere.dll')\""
)
for entry in "${damages[@]}"; do
  name=${entry%%|*} damage=${entry#*|}
  rm -rf -- "$tmp/c"
  cp -a "$tmp/a" "$tmp/c"
  (cd "$tmp/c" && eval "$damage") || fail "could not make the damage '$name'"
  if "$python" "$check" "$schemas" "$tmp/c" 2>"$tmp/c.log"; then
    fail "the check passed a staging with: $name"
  fi
  echo "rejected as it must: $name ($(head -n 1 "$tmp/c.log"))"
done
echo "test-sbom: $bill valid, its hashes match, the same from two stagings; $top.zip holds the staging"
