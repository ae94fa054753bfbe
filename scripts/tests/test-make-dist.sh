#!/usr/bin/env bash
# make-dist.sh deletes DEST before staging into it: each folder it must refuse stays in place,
# with an exit code of 2, a reason and no step taken; a folder of its own is replaced.
# Runs a copy of the scripts in a scratch checkout, with HOME inside it, a stand-in cmake that
# stages a few files, and an rm that acts only inside the scratch folder (a refusal that slipped
# would otherwise delete real folders).
set -uo pipefail
scripts=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/make-dist-test.XXXXXX")
trap '/bin/rm -rf "$scratch"' EXIT
checkout=$scratch/checkout home=$scratch/home tools=$scratch/tools
mkdir -p "$tools"
# The checkout with its build folder, the home folder and a staging folder used before, each
# holding a marker file; made anew for every case.
fixture() {
  /bin/rm -rf "$checkout" "$home" "$scratch/elsewhere"
  mkdir -p "$checkout/scripts" "$checkout/build/mingw32" "$home" "$scratch/elsewhere/dist"
  cp "$scripts/make-dist.sh" "$scripts/sign-pe.sh" "$checkout/scripts/"
  for folder in "$checkout" "$checkout/build/mingw32" "$home" "$scratch/elsewhere/dist"; do
    echo keep >"$folder/marker"
  done
}

cat >"$tools/cmake" <<'STUB'
#!/usr/bin/env bash
# cmake --install BUILD --prefix DEST: stages stand-ins of the deliverables.
echo "cmake $*" >>"$SCRATCH/steps"
prefix=${@: -1}
mkdir -p "$prefix/bin" "$prefix/include" "$prefix/lib"
for f in bin/brixel.dll bin/gnuregex.dll bin/updateprep.exe include/brixel.h lib/brixel.def; do echo "$f" >"$prefix/$f"; done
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
# Runs make-dist.sh from the checkout with DEST $1; sets status, err and steps.
run() {
  fixture
  /bin/rm -f "$scratch/steps"
  err=$(cd "$checkout" && SCRATCH=$scratch HOME=$home PATH="$tools:$PATH" \
    bash scripts/make-dist.sh build/mingw32 "$1" 2>&1 >/dev/null)
  status=$?
  steps=$(cat "$scratch/steps" 2>/dev/null)
}

# DEST as given (from the checkout), the reason the refusal names, the folder that must stay.
refusals=(
  "|empty|$checkout"
  "/|root folder|$checkout"
  "$home|home folder|$home"
  "$home/|home folder|$home"
  "$scratch|home folder|$home"
  "$checkout|checkout|$checkout"
  ".|checkout|$checkout"
  "build/..|checkout|$checkout"
  "build|build folder|$checkout/build/mingw32"
  "build/mingw32|build folder|$checkout/build/mingw32"
  "build/./mingw32/|build folder|$checkout/build/mingw32"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r dest reason kept <<<"$row"
  run "$dest"
  ((status == 2)) || fail "DEST '$dest': exit code $status, not 2 ($err)"
  [[ "$err" == *"$reason"* ]] || fail "DEST '$dest': the reason does not name the $reason: $err"
  [[ -z "$steps" ]] || fail "DEST '$dest': steps were taken: $steps"
  [[ -f "$kept/marker" ]] || fail "DEST '$dest': $kept is gone"
done

# Folders of their own: a staging folder inside the build folder, and one elsewhere whose old
# content goes.
for dest in build/mingw32/dist "$scratch/elsewhere/dist"; do
  run "$dest"
  target=$dest
  [[ "$dest" == /* ]] || target=$checkout/$dest
  ((status == 0)) || fail "DEST '$dest': exit code $status ($err)"
  [[ -f "$target/bin/brixel.dll" && -f "$target/SHA256SUMS" ]] || fail "DEST '$dest': not staged"
  [[ ! -e "$target/marker" ]] || fail "DEST '$dest': old content left"
  [[ -f "$checkout/build/mingw32/marker" ]] || fail "DEST '$dest': the build folder lost its content"
done

((failures == 0)) && echo "make-dist.sh: every refusal kept its folder; folders of their own were replaced"
exit $((failures != 0))
