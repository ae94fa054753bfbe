#!/bin/bash
# Runs in the guest: a test against the staged deliverables (this run's staging of the mingw32
# build, made and checked against that build by the shipped_dist fixture on the host), after
# checking every staged file against the SHA256SUMS staged with them, and that nothing unlisted
# lies among them, so that what runs is what the host staged.
#   shipped.sh launcher DIST RUN_E2E DRIVER SETUP WORK   the launcher's end-to-end table
#   shipped.sh consumer DIST CONSUMER FOLDER             the SDK's C program against brixel.dll
set -u
mode=${1:-} dist=${2:-}
if [ ! -f "$dist/SHA256SUMS" ]; then
  echo "no staged deliverables in $dist (the shipped_dist fixture of the mingw32-guest build stages them)"
  exit 1
fi
(cd "$dist" && sha256sum --quiet --strict -c SHA256SUMS) || { echo "$dist does not match its SHA256SUMS"; exit 1; }
# An unlisted DLL in bin/ would be loaded beside the listed ones. make-dist.sh's marker is no
# deliverable and is not listed.
listed=$(sed -E 's/^[0-9a-f]{64} [ *]//' "$dist/SHA256SUMS")
unlisted=$(cd "$dist" && find . -type f ! -path ./SHA256SUMS ! -path ./.brixel-dist -printf '%P\n' |
  while IFS= read -r file; do grep -q -x -F -e "$file" <<<"$listed" || echo "$file"; done)
if [ -n "$unlisted" ]; then
  echo "$dist holds files its SHA256SUMS does not list: $unlisted"
  exit 1
fi
case $mode in
  launcher)
    [ $# -eq 6 ] || { echo "usage: shipped.sh launcher DIST RUN_E2E DRIVER SETUP WORK"; exit 2; }
    echo "the shipped launcher: $(sha256sum "$dist/bin/updateprep.exe")"
    exec bash "$3" "$4" "$dist/bin/updateprep.exe" "$5" "$6"
    ;;
  consumer)
    [ $# -eq 4 ] || { echo "usage: shipped.sh consumer DIST CONSUMER FOLDER"; exit 2; }
    consumer=$3 folder=$4 bin=$(dirname "$3")
    # The shipped DLLs beside the platform's stand-ins, which this build makes.
    rm -rf "$folder" && mkdir -p "$folder" || exit 1
    cp "$dist"/bin/*.dll "$bin/cdlli15.dll" "$bin/cryptapi.dll" "$consumer" "$folder/" || exit 1
    (cd "$dist" && sha256sum bin/*.dll) | sed 's/^/shipped: /'
    cd "$folder" && exec wine "./$(basename "$consumer")"
    ;;
esac
echo "usage: shipped.sh launcher|consumer DIST ..."
exit 2
