#!/usr/bin/env python3
"""Checks the export and import tables of a built brixel.dll, as the MinGW objdump reads them.

- every export of brixel.def is present under its name and at its ordinal, and nothing else is;
- brixel.def agrees with export_table.h (row n at ordinal n) and brixel.h (one prototype per
  export, in brixel.def's order). Ordinals 1 to 20 are fixed forever, in the alphabetical order
  of the names; an export added later is appended as @21, @22, ... whatever its name;
- no name is decorated (no '@', no leading underscore or '?');
- the load-time imports are only the modules the library binds: the host runtime by its three
  ordinals alone, gnuregex.dll, zlib1.dll and cryptapi.dll for the functions used, and Windows'
  own DLLs, msvcrt.dll among them (the C runtime that ships with every Windows, which MinGW's
  code calls); no other C or C++ runtime DLL;
- the file carries no resources (and so no version block).

With --launcher and --hardened (pe_checks.py, which reads the files' bytes): updateprep.exe as
shipped (GUI subsystem, imports exactly as allowed, exactly its resources in language 1031 and
its language-neutral manifest asking for requireAdministrator, no TLS callbacks) and the hardening flags of every module we build (DYNAMIC_BASE with relocations,
NX_COMPAT, TERMINAL_SERVER_AWARE on the launcher); --report-flags shows those of zlib1.dll.

With --self-test, the same checks are run on deliberately damaged copies of the tables, each of
which must be rejected, and the ordinal rule on altered export lists.
"""
import argparse
import re
import subprocess
import sys

import pe_checks
from brixel_exports import FIXED_EXPORTS, HOST_RUNTIME, HOST_STRING_ORDINALS, order_faults, read_def, \
    read_header, read_table

# Modules the library imports, each of them required, and what of them.
MODULES = {
    HOST_RUNTIME: {"ordinals": set(HOST_STRING_ORDINALS.values())},
    "gnuregex.dll": {"names": {"regcomp", "regexec", "regfree"}},
    "zlib1.dll": {"names": {"gzopen", "gzread", "gzwrite", "gzclose", "gzerror"}},
    "cryptapi.dll": {"names": {"Encode", "Decode"}},
}
# Windows' own DLLs, imported by any name; msvcrt.dll is Windows' C runtime, not one we ship.
WINDOWS_DLLS = {"kernel32.dll", "user32.dll", "shell32.dll", "ole32.dll", "mpr.dll", "msvcrt.dll"}


def parse_objdump(text):
    """Exports {name: ordinal}, exported ordinals, imports {module: [(ordinal|None, name|None)]},
    and whether a resource directory is present."""
    base = None
    ordinals = set()
    names = {}
    imports = {}
    resources = False
    section = None
    module = None
    for line in text.splitlines():
        m = re.match(r"Export Address Table -- Ordinal Base (\d+)", line)
        if m:
            base, section = int(m.group(1)), "eat"
            continue
        if line.startswith("[Ordinal/Name Pointer] Table"):
            section = "names"
            continue
        m = re.match(r"Entry 2 ([0-9a-fA-F]+) ([0-9a-fA-F]+) Resource Directory", line)
        if m:
            resources = int(m.group(2), 16) != 0
            continue
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            module, section = m.group(1).lower(), "module"
            imports.setdefault(module, [])
            continue
        if section == "module" and "Hint/Ord" in line:
            section = "imports"
            continue
        if not line.strip():
            section = None
            continue
        if section == "eat":
            m = re.match(r"\s*\[\s*\d+\] \+base\[\s*(\d+)\] ([0-9a-fA-F]+) Export RVA", line)
            if m and int(m.group(2), 16) != 0:
                ordinals.add(int(m.group(1)))
        elif section == "names":
            m = re.match(r"\s*\[\s*(\d+)\] (\S+)", line)
            if m:
                names[m.group(2)] = base + int(m.group(1))
        elif section == "imports":
            m = re.match(r"\s*[0-9a-fA-F]+\s+(\d+)\s+(\S+)", line)
            if m:
                imports[module].append((int(m.group(1)), None if m.group(2) == "<none>" else m.group(2)))
    return {"names": names, "ordinals": ordinals, "imports": imports, "resources": resources}


def source_faults(def_exports, table_names, header_names):
    """Faults between brixel.def ({name: ordinal}), export_table.h (names by ordinal) and brixel.h
    (names in the header's order)."""
    faults = []
    for ordinal, name in enumerate(table_names, 1):
        if def_exports.get(name) != ordinal:
            faults.append(f"export_table.h has {name} at ordinal {ordinal}, brixel.def at {def_exports.get(name)}")
    for name, ordinal in def_exports.items():
        if name not in table_names:
            faults.append(f"brixel.def exports {name} @{ordinal}, export_table.h has no row for it")
    def_names = list(def_exports)
    if header_names != def_names:
        at = next((i for i, pair in enumerate(zip(header_names, def_names)) if pair[0] != pair[1]),
                  min(len(header_names), len(def_names)))
        found = header_names[at] if at < len(header_names) else "nothing more"
        expected = def_names[at] if at < len(def_names) else "nothing more"
        faults.append(f"brixel.h declares {found} where brixel.def has {expected} (prototype {at + 1}): "
                      f"one prototype per export, in brixel.def's order")
    return faults + order_faults(table_names)


def check(dll, def_exports):
    """The faults of the DLL's tables against brixel.def; empty when the DLL is as it must be."""
    faults = []
    for name, ordinal in sorted(dll["names"].items()):
        if "@" in name or name.startswith(("_", "?")):
            faults.append(f"decorated export name {name}")
        if name not in def_exports:
            faults.append(f"unexpected export {name} (ordinal {ordinal})")
        elif def_exports[name] != ordinal:
            faults.append(f"{name} exported at ordinal {ordinal}, expected {def_exports[name]}")
    for name, ordinal in def_exports.items():
        if name not in dll["names"]:
            faults.append(f"missing export {name}")
    extra = dll["ordinals"] - set(def_exports.values())
    if extra:
        faults.append(f"exported ordinals not in brixel.def: {sorted(extra)}")

    for module, entries in sorted(dll["imports"].items()):
        rule = MODULES.get(module)
        if rule is None:
            if module not in WINDOWS_DLLS:
                faults.append(f"unexpected import module {module}")
            continue
        if "ordinals" in rule:
            for ordinal, name in entries:
                if name is not None:
                    faults.append(f"{module} imported by name ({name}); only ordinals are allowed")
                elif ordinal not in rule["ordinals"]:
                    faults.append(f"{module} ordinal {ordinal} imported; allowed {sorted(rule['ordinals'])}")
        else:
            for ordinal, name in entries:
                if name not in rule["names"]:
                    faults.append(f"{module} import {name or ordinal} not allowed")
    for module in MODULES:
        if module not in dll["imports"]:
            faults.append(f"{module} is not imported")
    if dll["resources"]:
        faults.append("the DLL carries resources")
    return faults


def damaged_copies(objdump_text, def_exports):
    """(description, objdump text, def exports) of faults the check must catch."""
    name, ordinal = next(iter(def_exports.items()))
    wrong_ordinal = dict(def_exports)
    wrong_ordinal[name] = ordinal % FIXED_EXPORTS + 1
    yield "brixel.def with a wrong ordinal", objdump_text, wrong_ordinal
    yield ("an export at another ordinal",
           re.sub(r"(Ordinal Base )(\d+)", lambda m: m.group(1) + str(int(m.group(2)) + 1), objdump_text),
           def_exports)
    yield ("a decorated export name",
           re.sub(rf"(\[\s*\d+\] ){name}\b", rf"\g<1>_{name}@0", objdump_text), def_exports)
    yield ("a missing export", re.sub(rf"\n\s*\[\s*\d+\] {name}\n", "\n", objdump_text), def_exports)
    yield ("an export by another name",
           re.sub(rf"(\[\s*\d+\] ){name}\b", rf"\g<1>{name}X", objdump_text), def_exports)
    yield ("the host runtime imported by name",
           re.sub(r"(DLL Name: cdlli15\.dll\n.*\n\s*[0-9a-fA-F]+\s+)(\d+)\s+<none>", r"\g<1>\2  HostStringCreate",
                  objdump_text), def_exports)
    yield ("another host runtime ordinal",
           re.sub(r"(DLL Name: cdlli15\.dll\n.*\n\s*[0-9a-fA-F]+\s+)(\d+)", r"\g<1>37", objdump_text), def_exports)
    yield ("a C++ runtime DLL imported",
           objdump_text + "\n\tDLL Name: libstdc++-6.dll\n\tvma:  Hint/Ord Member-Name Bound-To\n\t9000\t  1  _ZSt4cout\n",
           def_exports)
    yield ("resources present",
           re.sub(r"Entry 2 00000000 00000000", "Entry 2 0000c000 00000100", objdump_text), def_exports)
    block = r"(DLL Name: cryptapi\.dll\n.*\n(?:.*\S.*\n)*?\s*[0-9a-fA-F]+\s+\d+\s+)Decode"
    yield ("the encryption component imported by ordinal", re.sub(block, r"\g<1><none>", objdump_text),
           def_exports)
    yield ("another name of the encryption component", re.sub(block, r"\g<1>Decrypt", objdump_text),
           def_exports)
    yield ("the encryption component not imported",
           re.sub(r"[ \t]*DLL Name: cryptapi\.dll\n(?:.*\S.*\n)*", "", objdump_text), def_exports)


def altered_sources(def_exports, table_names, header_names):
    """(description, must be caught, def exports, table names, header names): changes to the
    sources that the source check must reject, and the one it must accept."""
    appended = "AnExportAddedLater"   # sorts before every name of the twenty
    yield ("an export appended as @21 whatever its name", False,
           {**def_exports, appended: len(table_names) + 1}, table_names + [appended], header_names + [appended])
    swapped = table_names[:]
    swapped[0], swapped[1] = swapped[1], swapped[0]
    yield ("two of the fixed twenty swapped in brixel.def and export_table.h", True,
           {**def_exports, swapped[0]: 1, swapped[1]: 2}, swapped, header_names)
    inserted = "CompareSignature"   # between the first two names
    yield ("a new export inserted at its alphabetical place, moving the later ones", True,
           {name: ordinal + (ordinal > 1) for name, ordinal in def_exports.items()} | {inserted: 2},
           table_names[:1] + [inserted] + table_names[1:], header_names + [inserted])
    yield ("one of the fixed twenty missing", True,
           {name: ordinal for name, ordinal in def_exports.items() if ordinal < FIXED_EXPORTS},
           table_names[:-1], [name for name in header_names if name != table_names[-1]])
    yield ("a row missing from export_table.h", True, def_exports, table_names[:-1], header_names)
    yield ("brixel.h out of brixel.def's order", True, def_exports, table_names, header_names[::-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--def", dest="deffile", required=True)
    parser.add_argument("--table", required=True, help="brixel/export_table.h")
    parser.add_argument("--header", required=True, help="brixel/brixel.h")
    parser.add_argument("--self-test", action="store_true")
    pe_checks.add_arguments(parser)
    args = parser.parse_args()

    objdump_text = subprocess.run([args.objdump, "-p", args.dll], check=True, capture_output=True,
                                  text=True).stdout
    def_exports = read_def(args.deffile)
    table_names = list(read_table(args.table))
    header_names = [prototype.name for prototype in read_header(args.header)]

    faults = source_faults(def_exports, table_names, header_names) + check(parse_objdump(objdump_text), def_exports)
    if not args.self_test:
        for fault in faults:
            print(f"ABI fault: {fault}")
        print(f"{args.dll}: {len(def_exports)} exports checked, "
              f"imports {sorted(parse_objdump(objdump_text)['imports'])}")
        pe_faults, _ = pe_checks.run(args, self_test=False)
        return 1 if faults or pe_faults else 0

    if faults:
        print("self-test: the undamaged DLL and sources must pass first")
        return 1
    missed = 0
    for description, text, exports in damaged_copies(objdump_text, def_exports):
        faults = check(parse_objdump(text), exports)
        print(f"{'caught' if faults else 'MISSED'}: {description}" + (f" ({faults[0]})" if faults else ""))
        missed += not faults
    for description, must_catch, exports, table, header in altered_sources(def_exports, table_names, header_names):
        faults = source_faults(exports, table, header)
        if must_catch:
            print(f"{'caught' if faults else 'MISSED'}: {description}" + (f" ({faults[0]})" if faults else ""))
        else:
            print(f"{'REJECTED' if faults else 'accepted'}: {description}" + (f" ({faults[0]})" if faults else ""))
        missed += bool(faults) != must_catch
    pe_faults, pe_missed = pe_checks.run(args, self_test=True)
    return 1 if missed or pe_faults or pe_missed else 0


if __name__ == "__main__":
    sys.exit(main())
