#!/usr/bin/env bash
# check-reproducible.sh builds the clone with the key the first build took, from wherever that
# build took it, and shows the key nowhere: not in its output, its logs or any cmake command line.
# With --keep it says that the folder it keeps holds the key, and where.
# Runs a copy of the scripts in a scratch repository whose project is the real
# cmake/SignatureKey.cmake and a stand-in brixel.dll: it stages the generated key header, so the
# two builds compare equal only under the same key. A cmake on PATH records every command line it is given.
set -uo pipefail
source_root=$(cd "$(dirname "$0")/../.." && pwd)
real_cmake=$(command -v cmake)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-reproducible-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
repo=$scratch/repo tools=$scratch/tools
mkdir -p "$tools" "$scratch/tmp"
export TMPDIR=$scratch/tmp

# Two test keys; neither is any build's key.
key=0123456789ABCDEF
other=FEDCBA9876543210

cat >"$tools/cmake" <<STUB
#!/usr/bin/env bash
echo "cmake \$*" >>"$scratch/cmake-lines"
exec "$real_cmake" "\$@"
STUB
chmod +x "$tools/cmake"

# A fresh repository with one commit: the scripts, the key module and a project that installs
# the key header.
make_repo() {
  rm -rf "$repo"
  mkdir -p "$repo/scripts" "$repo/cmake"
  cp "$source_root/scripts/check-reproducible.sh" "$source_root/scripts/make-dist.sh" \
    "$source_root/scripts/sign-pe.sh" "$repo/scripts/"
  cp -R "$source_root/scripts/dist" "$repo/scripts/"
  # The release steps but the archive read a real build: stand-ins that do nothing.
  for step in "$repo"/scripts/dist/*; do
    [[ "$step" == */zip.sh ]] || : >"$step"
  done
  cp "$source_root/CHANGELOG.md" "$repo/"
  cp "$source_root/cmake/SignatureKey.cmake" "$repo/cmake/"
  # The release archive takes its time from brixel.dll's PE time stamp: a PE file's first bytes.
  /usr/bin/python3 -c 'import struct, sys
open(sys.argv[1], "wb").write(b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<HHI", 0x14C, 0, 1700000000))' \
    "$repo/brixel.dll"
  cat >"$repo/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(key_handover VERSION 4.57 LANGUAGES NONE)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_SOURCE_DIR}/cmake)
include(SignatureKey)
install(FILES ${BRIXEL_SIGNATURE_KEY_INCLUDE_DIR}/signature_key.h DESTINATION include)
install(FILES brixel.dll DESTINATION bin)
CMAKE
  cat >"$repo/CMakePresets.json" <<'JSON'
{
  "version": 6,
  "configurePresets": [{ "name": "mingw32", "generator": "Ninja", "binaryDir": "${sourceDir}/build/mingw32" }],
  "buildPresets": [{ "name": "mingw32", "configurePreset": "mingw32" }]
}
JSON
  printf '/build/\n/.signature-key/\n' >"$repo/.gitignore"
  git -C "$repo" init -q
  git -C "$repo" add -A
  git -C "$repo" -c user.name=test -c user.email=test@invalid commit -q -m fixture
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# (case, the first build's configure: how it gets the key; the key file's content, or none;
# BRIXEL_SIGNATURE_KEY while the check runs, or none; what the check must name as the source)
cases=(
  "cache variable, no key file|-D|none|none|the CMake cache variable"
  "cache variable, another key in the key file|-D|$other|none|the CMake cache variable"
  "cache variable, another key in the environment|-D|none|$other|the CMake cache variable"
  "environment|env|none|$key|the environment variable"
  "key file|file|$key|none|the key file $repo/.signature-key/key"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name how file_key env_key origin <<<"$row"
  make_repo
  if [[ "$file_key" != none ]]; then
    mkdir -m 700 "$repo/.signature-key"
    echo "$file_key" >"$repo/.signature-key/key"
  fi
  case $how in
    -D) (cd "$repo" && env -u BRIXEL_SIGNATURE_KEY "$real_cmake" --preset mingw32 -DBRIXEL_SIGNATURE_KEY=$key) ;;
    env) (cd "$repo" && BRIXEL_SIGNATURE_KEY=$key "$real_cmake" --preset mingw32) ;;
    file) (cd "$repo" && env -u BRIXEL_SIGNATURE_KEY "$real_cmake" --preset mingw32) ;;
  esac >/dev/null || { fail "$name: the first configure failed"; continue; }

  rm -f "$scratch/cmake-lines"
  environment=(env -u BRIXEL_SIGNATURE_KEY)
  [[ "$env_key" != none ]] && environment=(env BRIXEL_SIGNATURE_KEY="$env_key")
  output=$(cd "$repo" && "${environment[@]}" PATH="$tools:$PATH" bash scripts/check-reproducible.sh --keep 2>&1)
  status=$?
  kept=$(sed -n 's/^kept \([^ ]*\).*/\1/p' <<<"$output")
  kept=${kept%.}

  ((status == 0)) || fail "$name: exit code $status: $output"
  [[ "$output" == *"identical bytes"* ]] || fail "$name: the builds were not found identical"
  [[ "$output" == *"identical: release/brixel-4.57-win32.zip"$'\n'* ]] || fail "$name: the release archives were not compared"
  [[ "$output" == *"signature key: from $origin"* ]] || fail "$name: the source is not named as $origin"
  if grep -q -F "$key" <<<"$output"; then fail "$name: the key is in the output"; fi
  if grep -q -F "$key" "$scratch/cmake-lines"; then fail "$name: the key is on a cmake command line"; fi
  if [[ -n "$kept" ]] && grep -r -q -F "$key" "$kept"/*.log; then fail "$name: the key is in a log"; fi
  # --keep says where the key stayed, and it is there.
  header=
  [[ -n "$kept" ]] && header=$(grep -o -F "$kept/src/build/mingw32/generated/signature_key/signature_key.h" <<<"$output")
  if [[ "$output" != *"holds the signature key"* || -z "$header" ]]; then
    fail "$name: the kept folder is not said to hold the key, with the path"
  elif ! grep -q "0x01, 0x23, 0x45, 0x67" "$header"; then
    fail "$name: the key is not where the kept line says"
  fi
  [[ -n "$kept" ]] && rm -rf "$kept"
done

((failures == 0)) && echo "check-reproducible.sh: the clone got the first build's key from each source, shown nowhere"
exit $((failures != 0))
