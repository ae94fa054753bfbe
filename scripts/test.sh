#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test of the three builds:
# native (unit tests with ASan and UBSan, fuzzers), x86_64 MinGW (under Wine), i686 MinGW (ABI).
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1

status=0
for preset in native mingw64 mingw32; do
  echo "=== $preset ==="
  rm -f "build/$preset/junit.xml"  # the closing line counts this run only
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; }; then
    echo "build $preset failed"
    status=1
    continue
  fi
  ctest --preset "$preset" --output-junit junit.xml || status=1
done

# One closing line over all three builds.
/usr/bin/env python3 - <<'PY' || status=1
import xml.etree.ElementTree as ET, os
passed = failed = skipped = 0
for preset in ("native", "mingw64", "mingw32"):
    path = os.path.join("build", preset, "junit.xml")
    if not os.path.exists(path):
        failed += 1
        continue
    for case in ET.parse(path).getroot().iter("testcase"):
        status = case.get("status", "")
        if case.find("failure") is not None or status == "fail":
            failed += 1
        elif case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
print(f"all builds: {passed} passed, {failed} failed, {skipped} skipped")
PY
exit $status
