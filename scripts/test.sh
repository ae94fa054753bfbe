#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test of the four builds:
# native (unit tests with ASan and UBSan, fuzzers), x86_64 MinGW (under Wine), i686 MinGW (the
# deliverables: ABI, emulated CPU, signing) and the i686 test programs with the staged deliverables
# under 32-bit Wine in an emulated i386 PC (mingw32-guest; its image is built once and cached).
# BRIXEL_SKIP_GUEST=1 leaves out the emulated PC for a quick local run; the closing line says so.
set -uo pipefail
cd "$(dirname "$0")/.."

presets=(native mingw64 mingw32)
status=0
if [[ "${BRIXEL_SKIP_GUEST:-0}" == 1 ]]; then
  skipped_note=" (the emulated i386 PC's tests were skipped: BRIXEL_SKIP_GUEST=1)"
elif ! bash tools/guest/guest.sh check-path "$(pwd)" 2>/dev/null; then
  # qemu and the guest kernel's command line cannot be given such a path (the guest preset's
  # configure refuses it too): said first, the other builds still run, the guest counts as failed.
  echo "test.sh: the emulated i386 PC (mingw32-guest) cannot be handed this checkout, its path '$(pwd)' has a blank, a comma, a quote, a \$, a backquote or a backslash: its tests count as failed; clone into a plain path to run them"
  refused_guest=build/mingw32-guest/junit.xml
  rm -f "$refused_guest"
  skipped_note=" (the emulated i386 PC's tests did not run: the checkout's path has a blank or another character it cannot be given)"
  status=1
else
  presets+=(mingw32-guest)
  skipped_note=""
  # Whatever happens to this run, its guest does not outlive it.
  trap 'bash tools/guest/guest.sh stop build/mingw32-guest/guest >/dev/null 2>&1' EXIT
fi
scripts/install-deps.sh test || exit 1

for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  rm -f "build/$preset/junit.xml"  # the closing line counts this run only
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; }; then
    echo "build $preset failed"
    status=1
    continue
  fi
  if [[ $preset == mingw32-guest ]]; then
    # Its image is built here when not cached, with its steps shown. (The deliverables it runs
    # as shipped are staged from build/mingw32 by its own fixture, shipped_dist.)
    tools/guest/image.sh >/dev/null || { echo "the guest image could not be built"; status=1; continue; }
  fi
  ctest --preset "$preset" --no-tests=error --output-junit junit.xml || status=1
done

# One closing line over all builds; a test that did not run counts as failed.
junit=()
for preset in "${presets[@]}"; do junit+=("build/$preset/junit.xml"); done
[[ -n "${refused_guest:-}" ]] && junit+=("$refused_guest")
python3 scripts/junit-summary.py "$skipped_note" "${junit[@]}" || status=1
exit $status
