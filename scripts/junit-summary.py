#!/usr/bin/env python3
"""One closing line over the JUnit files of several ctest runs.

    junit-summary.py NOTE FILE...

A test counts as skipped only when it was skipped on purpose: disabled, or ended by its
SKIP_RETURN_CODE or SKIP_REGULAR_EXPRESSION. A test that did not run for any other reason (a
failed fixture or dependency, a missing program or required file) counts as failed, as ctest
itself counts it; so does a run whose file is missing (its build failed) or holds no test at
all. Exits 1 when anything failed.
"""
import os
import sys
import xml.etree.ElementTree as ET


def outcome(case):
    status = case.get("status", "")
    if status == "disabled":
        return "skipped"
    if status == "notrun":
        skipped = case.find("skipped")
        reason = skipped.get("message", "") if skipped is not None else ""
        return "skipped" if reason.startswith("SKIP_") else "failed"
    if status == "run" and case.find("failure") is None:
        return "passed"
    return "failed"


def main(note, paths):
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    for path in paths:
        if not os.path.exists(path):
            print(f"no test results in {path}: counted as one failure", file=sys.stderr)
            counts["failed"] += 1
            continue
        try:
            cases = list(ET.parse(path).getroot().iter("testcase"))
        except ET.ParseError as error:
            print(f"unreadable test results in {path} ({error}): counted as one failure", file=sys.stderr)
            counts["failed"] += 1
            continue
        if not cases:
            print(f"no tests in {path}: counted as one failure", file=sys.stderr)
            counts["failed"] += 1
        for case in cases:
            counts[outcome(case)] += 1
    print(f"all builds: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped{note}")
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: junit-summary.py NOTE FILE...")
    sys.exit(main(sys.argv[1], sys.argv[2:]))
