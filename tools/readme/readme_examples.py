#!/usr/bin/env python3
"""Runs the README's example commands and compares what they print with the README.

The README marks each example with an HTML comment before its fenced block:

    <!-- example: SUITE file NAME -->      the block is a file the commands use, written as NAME
    <!-- example: SUITE run[; binds EXE from SOURCE]... -->
                                           the block's "$ " lines are commands; the lines after a
                                           command, up to the next one, are what it must print

An expected line "..." stands for any lines; one ending in "..." for any line starting with the
text before it. A command without expected lines must only succeed. Commands run in bash, one at
a time; "$ cd DIR" changes the folder of the commands after it.

  hostcall: the host caller lines, from the checkout, under Wine in this x86_64 build. The README
            names the build as build/mingw64: that folder is this build's.
  sdk:      the SDK recipes, in a scratch folder of this i686 build holding a dist/ staged by
            scripts/make-dist.sh and the README's files; "binds EXE from SOURCE" checks that EXE
            imports from brixel.dll, by name, exactly the exports SOURCE calls.

Afterwards a copy of the README with one expected line changed, and an import list with one
export too many, must fail the same comparison: a test that cannot fail shows nothing.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The export table's reader and the consumer import check that the ABI tests use.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "abi"))
import brixel_exports  # noqa: E402
import pe_checks  # noqa: E402

MARKER = re.compile(r"^<!-- example: (\w+) (.*?) -->$")
SCRATCH_MARK = ".readme-examples"
COMMAND_LIMIT = 300  # seconds; a CMake configure with its compiler checks takes a few


def parse(text, suite):
    """The README's blocks of one suite: (line number, kind, argument text, block lines)."""
    lines = text.split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        found = MARKER.match(lines[i])
        if not found or found.group(1) != suite:
            i += 1
            continue
        start = i + 1
        if start >= len(lines) or not lines[start].startswith("```"):
            raise SystemExit(f"README line {i + 1}: an example marker must be followed by a fenced block")
        end = start + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        if end == len(lines):
            raise SystemExit(f"README line {start + 1}: the example's block is not closed")
        words = found.group(2).split(";")
        blocks.append((i + 1, words[0].strip(), [w.strip() for w in words[1:]], lines[start + 1:end]))
        i = end + 1
    if not blocks:
        raise SystemExit(f"the README has no examples of suite {suite!r}")
    return blocks


def commands_of(block_lines, where):
    """[(command, expected lines)] of a run block."""
    commands = []
    for line in block_lines:
        if line.startswith("$ "):
            commands.append((line[2:], []))
        elif commands:
            commands[-1][1].append(line)
        elif line.strip():
            raise SystemExit(f"README line {where}: output before the first command: {line!r}")
    return commands


def line_matches(expected, actual):
    if expected.endswith("...") and expected != "...":
        return actual.startswith(expected[:-3])
    return expected == actual


def compare(expected, actual):
    """None when the output matches, else what differs."""
    at = 0
    for n, want in enumerate(expected):
        if want == "...":
            following = expected[n + 1:]
            if not following:
                return None
            while at < len(actual) and not line_matches(following[0], actual[at]):
                at += 1
            continue
        if at >= len(actual):
            return f"expected {want!r}, the output ended"
        if not line_matches(want, actual[at]):
            return f"expected {want!r}, got {actual[at]!r}"
        at += 1
    if at < len(actual):
        return f"a line more than the README shows: {actual[at]!r}"
    return None


def run_blocks(blocks, start, build_as, build, env):
    """Runs every command; returns (failures, [(block index, command index, output lines)])."""
    failures = []
    outputs = []
    for b, (where, kind, _, body) in enumerate(blocks):
        if kind != "run":
            continue
        here = start
        for c, (command, expected) in enumerate(commands_of(body, where)):
            moved = re.fullmatch(r"cd (\S+)", command)
            if moved:
                target = moved.group(1)
                if build_as and (target == build_as or target.startswith(build_as + "/")):
                    here = build + target[len(build_as):]
                else:
                    here = os.path.join(here, target)
                if not os.path.isdir(here):
                    failures.append(f"README line {where}: {command}: no folder {here}")
                    break
                continue
            print(f"$ {command}    (in {here})", flush=True)
            # Into a file, not a pipe: a wineserver that the command starts keeps its output open.
            with tempfile.TemporaryFile() as output:
                try:
                    done = subprocess.run(["bash", "-c", command], cwd=here, env=env, stdout=output,
                                          stderr=subprocess.STDOUT, timeout=COMMAND_LIMIT)
                except subprocess.TimeoutExpired:
                    failures.append(f"README line {where}: {command}: not done within {COMMAND_LIMIT} s")
                    continue
                output.seek(0)
                printed = output.read().decode("utf-8", "replace")
            actual = [line.rstrip("\r ") for line in printed.split("\n")]
            while actual and not actual[-1]:
                actual.pop()
            if actual:
                print("\n".join(actual), flush=True)
            outputs.append((b, c, actual))
            if done.returncode != 0:
                failures.append(f"README line {where}: {command}: exit status {done.returncode}")
            elif expected:
                differs = compare(expected, actual)
                if differs:
                    failures.append(f"README line {where}: {command}: {differs}")
    return failures, outputs


def self_check_output(text, suite, outputs):
    """A README whose first expected line is changed must fail against the same outputs."""
    lines = text.split("\n")
    blocks = parse(text, suite)
    for where, kind, _, body in blocks:
        if kind != "run":
            continue
        for offset, line in enumerate(body):
            if line and not line.startswith("$ ") and line != "...":
                changed = list(lines)
                changed[where + offset + 1] = line + " (changed)"
                copy = parse("\n".join(changed), suite)
                for b, c, actual in outputs:
                    expected = commands_of(copy[b][3], copy[b][0])[c][1]
                    if expected and compare(expected, actual):
                        print(f"self-check: a copy of the README with line {where + offset + 2} changed fails")
                        return []
                return [f"self-check: a copy of the README with line {where + offset + 2} changed still passed"]
    return ["self-check: the examples show no output to change"]


def check_binds(blocks, scratch, exports):
    failures = []
    checked = []
    for where, kind, binds, _ in blocks:
        for bind in binds:
            found = re.fullmatch(r"binds (\S+) from (\S+)", bind)
            if not found:
                failures.append(f"README line {where}: not a binds clause: {bind!r}")
                continue
            exe, source = (os.path.join(scratch, name) for name in found.groups())
            if not os.path.isfile(exe):
                failures.append(f"README line {where}: the recipe made no {found.group(1)}")
                continue
            text = open(source, encoding="utf-8").read()
            calls = [name for name in exports if re.search(r"\b%s\s*\(" % name, text)]
            info = pe_checks.load(exe)
            faults = pe_checks.check_consumer(info, calls)
            if faults:
                failures += [f"README line {where}: {found.group(1)}: {fault}" for fault in faults]
            else:
                print(f"ok: {found.group(1)} binds {', '.join(calls)} from brixel.dll by name")
                checked.append((info, calls))
    if not checked:
        failures.append("no program's imports were checked")
    # The check must notice a program that binds an export it does not call.
    for info, calls in checked[:1]:
        extra = [name for name in exports if name not in calls][0]
        more = dict(info["imports"], **{"brixel.dll": info["imports"]["brixel.dll"] + [(0, extra)]})
        if not pe_checks.check_consumer(dict(info, imports=more), calls):
            failures.append(f"self-check: an import of {extra} too many went unnoticed")
    return failures


def class_key(header):
    found = re.search(r'kClassKey\[\] = "(CLSID\\\\\{[-0-9A-F]+\})"', open(header, encoding="ascii").read())
    if not found:
        raise SystemExit(f"the stand-in CryptoTools.dll's class key (kClassKey) not found in {header}")
    return "HKCR\\" + found.group(1).replace("\\\\", "\\")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("suite", choices=["hostcall", "sdk"])
    parser.add_argument("--readme", required=True)
    parser.add_argument("--root", required=True, help="the checkout")
    parser.add_argument("--build", required=True, help="this build's folder")
    parser.add_argument("--class-key-header", help="hostcall: cryptotools_stub.h, for the class to remove")
    args = parser.parse_args()
    text = open(args.readme, encoding="utf-8").read()
    blocks = parse(text, args.suite)
    build = os.path.realpath(args.build)
    env = dict(os.environ)

    if args.suite == "hostcall":
        server = os.path.join(build, "bin", "cryptotools", "CryptoTools.dll")
        if not os.path.isfile(server):
            print(f"FAILED: {server} is missing: the encryption example needs it "
                  "(cmake --build --preset mingw64 --target cryptotools)")
            return 1
        key = class_key(args.class_key_header)
        try:
            failures, outputs = run_blocks(blocks, os.path.realpath(args.root), "build/mingw64", build, env)
        finally:
            # The example registers the stand-in's class; the prefix is left as the tests expect it.
            subprocess.run([os.path.join(build, "wine-run"), "cmd", "/c",
                            f"reg add {key} /f >nul && reg delete {key} /f >nul"], check=False)
    else:
        scratch = os.path.join(build, "readme-examples")
        if os.path.exists(scratch):
            if not os.path.isfile(os.path.join(scratch, SCRATCH_MARK)):
                print(f"FAILED: {scratch} exists and was not made by this test; not replacing it")
                return 1
            shutil.rmtree(scratch)
        os.makedirs(scratch)
        open(os.path.join(scratch, SCRATCH_MARK), "w").close()
        # The staging's release archive goes into the scratch folder, never over the build's own.
        stage_env = dict(env, BRIXEL_RELEASE_DIR=os.path.join(scratch, "release"))
        staged = subprocess.run(["bash", os.path.join(args.root, "scripts", "make-dist.sh"), build,
                                 os.path.join(scratch, "dist")], env=stage_env)
        if staged.returncode != 0:
            print("FAILED: make-dist.sh could not stage dist/ for the recipes")
            return 1
        for where, kind, _, body in blocks:
            if kind.startswith("file "):
                with open(os.path.join(scratch, kind[5:]), "w", encoding="utf-8") as out:
                    out.write("\n".join(body) + "\n")
            elif kind != "run":
                print(f"FAILED: README line {where}: unknown example kind {kind!r}")
                return 1
        failures, outputs = run_blocks(blocks, scratch, None, build, env)
        exports = list(brixel_exports.read_def(os.path.join(scratch, "dist", "lib", "brixel.def")))
        failures += check_binds(blocks, scratch, exports)

    # A README whose marked blocks lost their commands must not pass with nothing run.
    if not outputs:
        failures.append(f"no {args.suite} example command ran: the README has no marked block with a \"$ \" line")
    shown = [expected for where, kind, _, body in blocks if kind == "run"
             for _, expected in commands_of(body, where) if expected]
    if shown:
        failures += self_check_output(text, args.suite, outputs)
    for failure in failures:
        print(f"FAILED: {failure}")
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
