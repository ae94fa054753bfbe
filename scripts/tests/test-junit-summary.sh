#!/usr/bin/env bash
# The test command's closing line counts from ctest's own JUnit output: a test that did not run
# because its fixture, dependency, program or required file failed counts as failed; only a test
# skipped on purpose (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION, DISABLED) counts as skipped; a
# build without results counts as a failure. Runs a small ctest project with one test of each kind.
set -uo pipefail
summary=$(cd "$(dirname "$0")/.." && pwd)/junit-summary.py
scratch=$(mktemp -d "${TMPDIR:-/tmp}/junit-summary-test.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
cat >"$scratch/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(closing_line NONE)
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND false)
add_test(NAME fixture_setup_fails COMMAND false)
set_tests_properties(fixture_setup_fails PROPERTIES FIXTURES_SETUP broken)
add_test(NAME needs_the_fixture COMMAND true)
set_tests_properties(needs_the_fixture PROPERTIES FIXTURES_REQUIRED broken)
add_test(NAME program_missing COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/no-such-program)
add_test(NAME required_file_missing COMMAND true)
set_tests_properties(required_file_missing PROPERTIES REQUIRED_FILES ${CMAKE_CURRENT_SOURCE_DIR}/no-such-file)
add_test(NAME skips_by_code COMMAND sh -c "exit 77")
set_tests_properties(skips_by_code PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME skips_by_output COMMAND echo not-here)
set_tests_properties(skips_by_output PROPERTIES SKIP_REGULAR_EXPRESSION not-here)
add_test(NAME disabled COMMAND true)
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
CMAKE
cmake -S "$scratch" -B "$scratch/build" >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; echo "FAIL: the probe project does not configure"; exit 1; }
(cd "$scratch/build" && ctest --output-junit junit.xml >"$scratch/ctest.log" 2>&1)
[[ -f $scratch/build/junit.xml ]] || { cat "$scratch/ctest.log"; echo "FAIL: ctest wrote no JUnit file"; exit 1; }

failures=0
# Files given, the closing line expected, the exit status expected.
cases=(
  "junit.xml|all builds: 1 passed, 5 failed, 3 skipped (note)|1"
  "junit.xml missing.xml|all builds: 1 passed, 6 failed, 3 skipped (note)|1"
)
for row in "${cases[@]}"; do
  IFS='|' read -r files expected status <<<"$row"
  # shellcheck disable=SC2086 # the files are words
  line=$(cd "$scratch/build" && python3 "$summary" " (note)" $files 2>/dev/null)
  got=$?
  [[ $line == "$expected" && $got == "$status" ]] || {
    echo "FAIL: $files: '$line' (exit $got), expected '$expected' (exit $status)"
    failures=$((failures + 1))
  }
done
# Only passes and intended skips: exit 0.
cat >"$scratch/clean.xml" <<'XML'
<testsuite><testcase name="a" status="run"/><testcase name="b" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/></testcase></testsuite>
XML
line=$(python3 "$summary" "" "$scratch/clean.xml") || { echo "FAIL: a clean run exits non-zero: $line"; failures=$((failures + 1)); }
[[ $line == "all builds: 1 passed, 0 failed, 1 skipped" ]] || { echo "FAIL: clean run: '$line'"; failures=$((failures + 1)); }
# A run that found no test at all (ctest exits 0 and writes an empty file) is a failure.
printf '<testsuite tests="0"/>\n' >"$scratch/none.xml"
line=$(python3 "$summary" "" "$scratch/clean.xml" "$scratch/none.xml" 2>/dev/null) && {
  echo "FAIL: a run without tests exits 0: $line"
  failures=$((failures + 1))
}
((failures == 0)) && echo "junit-summary.py: tests that did not run count as failed, intended skips as skipped"
exit $((failures != 0))
