#!/usr/bin/env python3
"""brixel.dll's exports as its sources give them, read in this one place by every Python tool
(the ABI check, the emulator tests, the host caller tool's build):

- brixel/brixel.def: each name and its ordinal, grouped by family;
- brixel/export_table.h: the argument and result kinds of each export, row n at ordinal n;
- brixel/brixel.h: the C prototype and one-line contract of each export, in brixel.def's order.

Ordinals 1 to 20 are fixed forever, in the alphabetical order of their names. An export added
later is appended as @21, @22, ... whatever its name; nothing is ever renumbered.

Run as a program, it writes the prototypes of brixel.h as a C++ header for the host caller tool:
  brixel_exports.py --prototypes brixel/brixel.h --out brixel_prototypes.h
"""
import argparse
import re

FIXED_EXPORTS = 20   # ordinals 1 to 20, in the alphabetical order of the names

# The record of the fixed twenty, ordinal 1 first. Alphabetical order alone would let a new export
# be inserted at its alphabetical place, moving every later one: the host would call the wrong
# functions by ordinal.
FIXED_NAMES = (
    "CheckSignature", "CreateSignature", "WinApiAnsiToOem", "WinApiDecrypt", "WinApiDllPath",
    "WinApiEncrypt", "WinApiGetSpezialFolder", "WinApiGunzipFile", "WinApiGzipFile", "WinApiLineBreak",
    "WinApiMapDrive", "WinApiOemToAnsi", "WinApiPatternSearch", "WinApiRegisterCOMServer",
    "WinApiSearchAndReplace", "WinApiShellExecuteAndWait", "WinApiSystemDir", "WinApiSystemInfo",
    "WinApiVersion", "WinApiWindowsDir",
)

# The host runtime and its string operations, which brixel.dll imports by these ordinals alone.
HOST_RUNTIME = "cdlli15.dll"
HOST_STRING_ORDINALS = {"HostStringCreate": 262, "HostStringLock": 38, "HostStringSetLength": 96}


class ExportEntry:
    """Argument kinds (t text, i/u integer, w window handle, o out-integer, h host string handle
    variable, bN buffer of N bytes) and result kind (h handle, i signed, u unsigned, b buffer)."""

    def __init__(self, name, args, result, ordinal=None):
        self.name, self.ordinal, self.result = name, ordinal, result
        self.args = re.findall(r"b\d+|[tiuwoh]", args)
        if "".join(self.args) != args:
            raise ValueError(f"{name}: argument kinds {args!r} not understood")

    def __repr__(self):
        return f"ExportEntry({self.name!r}, {''.join(self.args)!r}, {self.result!r}, ordinal={self.ordinal})"


class Prototype:
    """An export's C prototype in brixel.h: its declaration without the header's macros, and its
    contract, the comment above it."""

    def __init__(self, name, declaration, contract):
        self.name, self.declaration, self.contract = name, declaration, contract


def parse_def(text):
    """{name: ordinal} of the EXPORTS section of a module-definition file, in the file's order."""
    exports = {}
    in_exports = False
    for line in text.splitlines():
        line = line.split(";", 1)[0].strip()
        if not line:
            continue
        if line.upper() == "EXPORTS":
            in_exports = True
            continue
        if in_exports:
            m = re.fullmatch(r"(\S+)\s+@(\d+)(\s+NONAME)?", line)
            if not m:
                raise ValueError(f"def line without an explicit ordinal: {line!r}")
            exports[m.group(1)] = int(m.group(2))
    return exports


def parse_table(text):
    """{name: ExportEntry} of export_table.h, in the order of its rows; row n has ordinal n."""
    rows = re.findall(r'BRIXEL_EXPORT_ROW\((\w+),\s*"([^"]*)",\s*\'(.)\'\)', text)
    return {name: ExportEntry(name, args, result, ordinal)
            for ordinal, (name, args, result) in enumerate(rows, 1)}


def parse_header(text):
    """[Prototype] of brixel.h, in the header's order."""
    prototypes = []
    pattern = (r"/\*((?:(?!\*/).)*)\*/\s*"                       # the contract
               r"([A-Za-z_][\w \t*]*?)\s*BRIXEL_CALL\s+(\w+)\s*"  # result type, name
               r"\(([^)]*)\)\s*BRIXEL_NOTHROW\s*;")               # parameters
    for contract, result, name, params in re.findall(pattern, text, re.S):
        contract = " ".join(line.strip().lstrip("*").strip() for line in contract.splitlines()).strip()
        params = " ".join(params.split())
        prototypes.append(Prototype(name, f"{' '.join(result.split())} {name}({params})", contract))
    return prototypes


def order_faults(names):
    """Faults of a list of export names in ordinal order: the fixed twenty must be there at their
    ordinals, in alphabetical order; names after them are appended exports, in any order; no
    name twice."""
    faults = []
    fixed = names[:FIXED_EXPORTS]
    for ordinal, (before, name) in enumerate(zip(fixed, fixed[1:]), 2):
        if not before < name:
            faults.append(f"ordinal {ordinal} ({name}) does not follow {before} alphabetically; "
                          f"ordinals 1 to {FIXED_EXPORTS} are fixed in the order of the names")
    for ordinal, (name, fixed_name) in enumerate(zip(fixed + [None] * FIXED_EXPORTS, FIXED_NAMES), 1):
        if name != fixed_name:
            faults.append(f"ordinal {ordinal} is {name or 'missing'}, fixed forever as {fixed_name} "
                          f"(new exports are appended from @{FIXED_EXPORTS + 1} on)")
    twice = sorted({name for name in names if names.count(name) > 1})
    if twice:
        faults.append(f"exports listed twice: {twice}")
    return faults


def read_def(path):
    with open(path) as f:
        return parse_def(f.read())


def read_table(path):
    with open(path) as f:
        return parse_table(f.read())


def read_header(path):
    with open(path) as f:
        return parse_header(f.read())


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def prototypes_header(prototypes):
    """The C++ header of the host caller tool: each export's declaration and contract."""
    rows = "".join(f"    {{{c_string(p.name)}, {c_string(p.declaration)},\n     {c_string(p.contract)}}},\n"
                   for p in prototypes)
    return ("// Generated from brixel/brixel.h by tools/abi/brixel_exports.py: do not edit.\n"
            "#pragma once\n#include <string_view>\n\nnamespace hostcall {\n\n"
            "struct Prototype {\n  std::string_view name;\n  std::string_view declaration;\n"
            "  std::string_view contract;\n};\n\n"
            f"inline constexpr Prototype kPrototypes[] = {{\n{rows}}};\n\n}}  // namespace hostcall\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--prototypes", required=True, help="brixel/brixel.h")
    parser.add_argument("--out", required=True, help="the C++ header to write")
    args = parser.parse_args()
    prototypes = read_header(args.prototypes)
    if not prototypes:
        parser.error(f"no prototypes found in {args.prototypes}")
    with open(args.out, "w") as f:
        f.write(prototypes_header(prototypes))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
