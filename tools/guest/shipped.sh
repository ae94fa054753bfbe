#!/bin/bash
# Runs in the guest: a test against the staged deliverables (scripts/make-dist.sh of the mingw32
# build), after checking every staged file against the SHA256SUMS staged with them, so that what
# runs is byte for byte what ships.
#   shipped.sh launcher DIST RUN_E2E DRIVER SETUP WORK   the launcher's end-to-end table
#   shipped.sh consumer DIST CONSUMER FOLDER             the SDK's C program against brixel.dll
set -u
mode=${1:-} dist=${2:-}
if [ ! -f "$dist/SHA256SUMS" ]; then
  echo "no staged deliverables in $dist (scripts/make-dist.sh build/mingw32 $dist makes them)"
  exit 1
fi
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || { echo "$dist does not match its SHA256SUMS"; exit 1; }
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
    for dll in "$dist"/bin/*.dll; do
      cmp "$dll" "$folder/$(basename "$dll")" || exit 1
      echo "shipped: $(sha256sum "$dll")"
    done
    cd "$folder" && exec wine "./$(basename "$consumer")"
    ;;
esac
echo "usage: shipped.sh launcher|consumer DIST ..."
exit 2
