#!/usr/bin/env bash
# Usage: test-regex-source.sh BUILD_DIR
# gnuregex.dll's source archive, as a staging gets it, rebuilds BUILD_DIR's unsigned gnuregex.dll
# byte for byte from an empty folder, with nothing of the checkout or the build folder in reach; two
# stagings give the same archive and the same notices, and the notices name the archive and the
# licence texts that are beside them.
set -uo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: test-regex-source.sh BUILD_DIR" >&2
  exit 2
fi
build=$(realpath -- "$1")
dist=$(cd "$(dirname "$0")/../dist" && pwd)
checkout=$(cd "$dist/../.." && pwd)
# A folder whose path has a blank: the archive builds from any folder.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/regex-source test.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for run in first second; do
  mkdir -p "$scratch/$run"
  bash "$dist/notices.sh" "$build" "$scratch/$run" && bash "$dist/regex-source.sh" "$build" "$scratch/$run" ||
    { echo "FAIL: the $run staging of the notices and the source archive failed"; exit 1; }
done
archives=("$scratch"/first/source/gnuregex-*-src.tar.gz)
[[ ${#archives[@]} -eq 1 && -f "${archives[0]}" ]] || { echo "FAIL: not one source archive: ${archives[*]}"; exit 1; }
archive=${archives[0]}
diff -r "$scratch/first" "$scratch/second" >/dev/null || fail "two stagings of one build differ"

notices=$scratch/first/licenses/NOTICES.txt
grep -q -F "  Source:    source/$(basename "$archive"):" "$notices" || fail "NOTICES.txt does not name $(basename "$archive")"
# Every licence text named, and nothing else, is beside the notices.
named=$(sed -n 's/^  Texts: *//p' "$notices" | sed 's/ (.*//' | tr ',' '\n' | sed 's/^ *//' | LC_ALL=C sort -u)
present=$(cd "$scratch/first/licenses" && ls | grep -v -x NOTICES.txt | LC_ALL=C sort)
[[ "$named" == "$present" ]] || fail "the licence texts named ($(echo $named)) are not those beside them ($(echo $present))"

# The archive alone, in an empty folder.
mkdir "$scratch/rebuild"
tar -C "$scratch/rebuild" -xzf "$archive" || fail "the archive does not unpack"
tree=$(find "$scratch/rebuild" -mindepth 1 -maxdepth 1 -type d)
[[ -f "$tree/build.sh" ]] || { echo "FAIL: the archive has no top folder with build.sh"; exit 1; }
for place in "$checkout" "$build"; do
  if found=$(grep -r -l -F "$place" "$tree"); then fail "the archive names $place in: $found"; fi
done
# A build takes a minute or two; a hung one is stopped.
if (cd "$scratch/rebuild" && timeout 900 sh "$tree/build.sh" out >"$scratch/build.log" 2>&1); then
  cmp "$scratch/rebuild/out/bin/gnuregex.dll" "$build/bin/gnuregex.dll" ||
    fail "the rebuilt gnuregex.dll differs from $build/bin/gnuregex.dll"
else
  fail "build.sh from the archive failed or did not end within 900 s; its output's end:"
  tail -n 30 "$scratch/build.log"
fi

((failures == 0)) && echo "gnuregex.dll rebuilt from $(basename "$archive") alone, byte for byte; notices and archive reproducible"
exit $((failures != 0))
