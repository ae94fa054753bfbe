#!/usr/bin/env python3
"""Checks the export and import tables of a built brixel.dll, as the MinGW objdump reads them.

- every export of brixel.def is present under its name and at its ordinal, and nothing else is;
- brixel.def agrees with the export table in export_table.h (names, ordinals 1 to 20 in
  alphabetical order);
- no name is decorated (no '@', no leading underscore or '?');
- the load-time imports are only the modules the library may bind: the host runtime by the
  ordinals 38, 96 and 262 alone, the libraries of the families built so far, and Windows' own
  DLLs; no C or C++ runtime support DLL;
- the file carries no resources (and so no version block).

With --self-test, the same checks are run on deliberately damaged copies of the tables, each of
which must be rejected.
"""
import argparse
import re
import subprocess
import sys

# Modules the library may import, and what of them. A family's module is required once one of
# the family's exports is in brixel.def. `names` None means any name (Windows' own DLLs).
MODULES = {
    "cdlli15.dll": {"ordinals": {38, 96, 262}, "required_by": None},
    "gnuregex.dll": {"names": {"regcomp", "regexec", "regfree"}, "required_by": "WinApiPatternSearch"},
    "zlib1.dll": {"names": {"gzopen", "gzread", "gzwrite", "gzclose", "gzerror"}, "required_by": "WinApiGzipFile"},
    "cryptapi.dll": {"names": {"Encode", "Decode"}, "required_by": "WinApiEncrypt"},
}
WINDOWS_DLLS = {"kernel32.dll", "user32.dll", "shell32.dll", "ole32.dll", "mpr.dll", "msvcrt.dll"}


def parse_def(text):
    """{name: ordinal} of the EXPORTS section of a module-definition file."""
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
    """{name: ordinal} of the export table header."""
    return {name: int(ordinal) for ordinal, name in re.findall(r'\{(\d+),\s*"(\w+)"', text)}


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


def check(dll, def_exports, table):
    """The list of faults found; empty when the DLL is as it must be."""
    faults = []
    for name, ordinal in def_exports.items():
        if table.get(name) != ordinal:
            faults.append(f"brixel.def gives {name} ordinal {ordinal}, the export table {table.get(name)}")
    ordered = sorted(table)
    if [table[n] for n in ordered] != list(range(1, len(ordered) + 1)):
        faults.append("export table ordinals are not 1..N in alphabetical order of the names")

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
        elif rule["names"] is not None:
            for ordinal, name in entries:
                if name not in rule["names"]:
                    faults.append(f"{module} import {name or ordinal} not allowed")
    for module, rule in MODULES.items():
        needed = rule["required_by"] is None or rule["required_by"] in def_exports
        if needed and module not in dll["imports"]:
            faults.append(f"{module} is not imported")
        if not needed and module in dll["imports"]:
            faults.append(f"{module} imported, but its family is not built")
    if dll["resources"]:
        faults.append("the DLL carries resources")
    return faults


def damaged_copies(objdump_text, def_exports):
    """(description, objdump text, def exports) of faults the check must catch."""
    name, ordinal = next(iter(def_exports.items()))
    wrong_ordinal = dict(def_exports)
    wrong_ordinal[name] = ordinal % 20 + 1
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
    if "DLL Name: cryptapi.dll" in objdump_text:
        block = r"(DLL Name: cryptapi\.dll\n.*\n(?:.*\S.*\n)*?\s*[0-9a-fA-F]+\s+\d+\s+)Decode"
        yield ("the encryption component imported by ordinal", re.sub(block, r"\g<1><none>", objdump_text),
               def_exports)
        yield ("another name of the encryption component", re.sub(block, r"\g<1>Decrypt", objdump_text),
               def_exports)
        yield ("the encryption component not imported",
               re.sub(r"[ \t]*DLL Name: cryptapi\.dll\n(?:.*\S.*\n)*", "", objdump_text), def_exports)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--def", dest="deffile", required=True)
    parser.add_argument("--table", required=True)
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()

    objdump_text = subprocess.run([args.objdump, "-p", args.dll], check=True, capture_output=True,
                                  text=True).stdout
    with open(args.deffile) as f:
        def_exports = parse_def(f.read())
    with open(args.table) as f:
        table = parse_table(f.read())

    if not args.self_test:
        faults = check(parse_objdump(objdump_text), def_exports, table)
        for fault in faults:
            print(f"ABI fault: {fault}")
        print(f"{args.dll}: {len(def_exports)} exports checked, "
              f"imports {sorted(parse_objdump(objdump_text)['imports'])}")
        return 1 if faults else 0

    if check(parse_objdump(objdump_text), def_exports, table):
        print("self-test: the undamaged DLL must pass first")
        return 1
    missed = 0
    for description, text, exports in damaged_copies(objdump_text, def_exports):
        faults = check(parse_objdump(text), exports, table)
        print(f"{'caught' if faults else 'MISSED'}: {description}" + (f" ({faults[0]})" if faults else ""))
        missed += not faults
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
