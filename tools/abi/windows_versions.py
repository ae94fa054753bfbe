#!/usr/bin/env python3
"""Holds windows-imports.tsv equal to what the shipped modules take from Windows, and the PE
headers' Windows version equal to the oldest Windows that has all of it.

The table has one row per module, DLL and function: every function a module imports from a DLL
that is not one of ours, and every function it looks up at run time (use "lookup", or
"lookup-fallback" where the module goes on without it), with the oldest client and server
Windows that Microsoft documents for it and where that comes from.

- every such import of each module has its row, and every "import" row is still imported;
- every GetProcAddress in our sources (the top-level files of the directories given with
  --sources) names its function as a string, and that function has a "lookup" row of the module;
  every lookup row's name is still in the module's bytes (the runtime's own lookups, not in our
  sources, are held by that alone);
- the floor is the newest minimum over all rows but the lookups with a fallback; the OS and
  subsystem versions in the PE headers of the modules we build are exactly the floor's client
  version (a header cannot say a service pack). Those of --report (Debian's zlib1.dll) are shown.

With --self-test, damaged copies of the table and of the modules' imports must be rejected.
"""
import argparse
import pathlib
import re
import struct
import sys

import pe_checks

COLUMNS = ["module", "dll", "function", "use", "client", "server", "source", "notes"]
USES = {"import", "lookup", "lookup-fallback"}
# Windows versions as the pages name them, with the NT version and service pack they stand for.
# "-" is a row that sets no minimum (a function that is not Windows').
VERSIONS = {
    "Windows 2000 Professional": (5, 0, 0), "Windows 2000 Server": (5, 0, 0),
    "Windows XP": (5, 1, 0), "Windows XP SP1": (5, 1, 1), "Windows XP SP2": (5, 1, 2), "Windows XP SP3": (5, 1, 3),
    "Windows Server 2003": (5, 2, 0), "Windows Server 2003 SP1": (5, 2, 1),
    "Windows Vista": (6, 0, 0), "Windows Server 2008": (6, 0, 0),
    "Windows 7": (6, 1, 0), "Windows Server 2008 R2": (6, 1, 0),
    "Windows 8": (6, 2, 0), "Windows Server 2012": (6, 2, 0),
    "Windows 8.1": (6, 3, 0), "Windows Server 2012 R2": (6, 3, 0),
    "Windows 10": (10, 0, 0), "Windows Server 2016": (10, 0, 0),
    "-": None,
}
# DLLs that are ours or shipped with us: what they export is not Windows' business.
OUR_DLLS = {"cdlli15.dll", "cryptapi.dll", "gnuregex.dll", "zlib1.dll"}

LOOKUP = re.compile(r"\bGetProcAddress\s*\(")
LOOKUP_NAME = re.compile(r'\bGetProcAddress\s*\((?:[^;"]|"[^"]*")*?,\s*"(\w+)"\s*\)')


def read_table(path):
    """The rows as dicts, and the faults of their form."""
    faults = []
    lines = pathlib.Path(path).read_text(encoding="utf-8").splitlines()
    if not lines or lines[0].split("\t") != COLUMNS:
        return [], [f"{path}: the first line must be the columns {' '.join(COLUMNS)} (tab-separated)"]
    rows = []
    seen = set()
    for number, line in enumerate(lines[1:], 2):
        fields = line.split("\t")
        if len(fields) != len(COLUMNS):
            faults.append(f"{path}:{number}: {len(fields)} fields, expected {len(COLUMNS)}")
            continue
        row = dict(zip(COLUMNS, fields), line=number)
        key = (row["module"], row["dll"].lower(), row["function"])
        if key in seen:
            faults.append(f"{path}:{number}: a second row for {row['module']} {row['dll']} {row['function']}")
        seen.add(key)
        if row["use"] not in USES:
            faults.append(f"{path}:{number}: use '{row['use']}' is none of {sorted(USES)}")
        for column in ("client", "server"):
            if row[column] not in VERSIONS:
                faults.append(f"{path}:{number}: {column} '{row[column]}' is not a Windows version this check knows")
        if (row["client"] == "-") != (row["server"] == "-"):
            faults.append(f"{path}:{number}: client and server must both be '-' or both versions")
        if not row["source"]:
            faults.append(f"{path}:{number}: no source for {row['function']}'s minimum")
        rows.append(row)
    return rows, faults


def windows_imports(info):
    """{(dll, function)} a module imports from DLLs that are not ours, and the imports by ordinal."""
    names, ordinals = set(), []
    for dll, entries in info["imports"].items():
        if dll in OUR_DLLS:
            continue
        for ordinal, name in entries:
            if name is None:
                ordinals.append(f"{dll} #{ordinal}")
            else:
                names.add((dll, name))
    return names, ordinals


def source_lookups(directories):
    """[(module, function or None, place)] of the GetProcAddress calls in the top-level source
    files of each (module, directory)."""
    sites = []
    for module, directory in directories:
        for path in sorted(pathlib.Path(directory).iterdir()):
            if path.suffix not in (".c", ".cpp", ".h") or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            sites += [(module, name, f"{path.name}:{line}") for name, line in lookups_in(text)]
    return sites


def lookups_in(text):
    """[(function or None, line)] of the GetProcAddress calls in a source text."""
    found = []
    for call in LOOKUP.finditer(text):
        named = LOOKUP_NAME.match(text, call.start())
        found.append((named.group(1) if named else None, text.count("\n", 0, call.start()) + 1))
    return found


# Source texts and the lookups the scan must find in them.
SCANNED = [
    ('GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories");',
     [("SetDefaultDllDirectories", 1)]),
    ('FARPROC proc = GetProcAddress(library, "DllRegisterServer");', [("DllRegisterServer", 1)]),
    ('x;\nauto f = GetProcAddress(\n    GetModuleHandleA("kernel32.dll"),\n    "GetNativeSystemInfo");',
     [("GetNativeSystemInfo", 2)]),
    ("FARPROC proc = GetProcAddress(module, name);", [(None, 1)]),
    ('GetProcAddress(module, MAKEINTRESOURCEA(38)); GetProcAddress(m, "Later");', [(None, 1), ("Later", 1)]),
    ("// GetProcAddressW is no lookup, nor MyGetProcAddress (x)", []),
]


def check(rows, modules, sites):
    """Faults of the table against the modules ({name: {"imports": set, "ordinals": list, "data":
    bytes}}) and the sources' lookup sites."""
    faults = []
    imported = {(r["module"], r["dll"].lower(), r["function"]) for r in rows if r["use"] == "import"}
    for module, found in sorted(modules.items()):
        for entry in found["ordinals"]:
            faults.append(f"{module} imports {entry} by ordinal: no documented name to look up")
        for dll, name in sorted(found["imports"]):
            if (module, dll, name) not in imported:
                faults.append(f"{module} imports {dll} {name}, and the table has no row for it")
    for r in rows:
        if r["module"] not in modules:
            faults.append(f"line {r['line']}: {r['module']} is not one of the modules checked")
            continue
        found = modules[r["module"]]
        if r["use"] == "import" and (r["dll"].lower(), r["function"]) not in found["imports"]:
            faults.append(f"line {r['line']}: a row for {r['module']} {r['dll']} {r['function']}, "
                          f"which {r['module']} no longer imports")
        if r["use"] != "import" and r["function"].encode() + b"\0" not in found["data"]:
            faults.append(f"line {r['line']}: a lookup row for {r['function']}, whose name is not in {r['module']}")
    looked_up = {(r["module"], r["function"]) for r in rows if r["use"] != "import"}
    for module, name, place in sites:
        if name is None:
            faults.append(f"GetProcAddress at {place} names no function as a string: the table cannot hold it")
        elif (module, name) not in looked_up:
            faults.append(f"GetProcAddress of {name} at {place} has no lookup row for {module}")
    return faults


def floor(rows):
    """(client, server): each the newest minimum as (version, [functions]) over the rows that count."""
    result = []
    for column in ("client", "server"):
        counted = [r for r in rows if r["use"] != "lookup-fallback" and VERSIONS.get(r[column])]
        top = max((VERSIONS[r[column]] for r in counted), default=(0, 0, 0))
        names = sorted({r[column] for r in counted if VERSIONS[r[column]] == top})
        functions = sorted({r["function"] for r in counted if VERSIONS[r[column]] == top})
        result.append((top, names, functions))
    return result


def header_versions(data):
    """(OS major, OS minor, subsystem major, subsystem minor) of a PE file."""
    at = struct.unpack_from("<I", data, 0x3C)[0] + 24
    os_major, os_minor, _, _, sub_major, sub_minor = struct.unpack_from("<6H", data, at + 40)
    return os_major, os_minor, sub_major, sub_minor


def header_faults(headers, client):
    want = (client[0], client[1], client[0], client[1])
    return [f"{module}: OS version {h[0]}.{h[1]}, subsystem version {h[2]}.{h[3]}; the floor is {want[0]}.{want[1]}"
            for module, h in sorted(headers.items()) if h != want]


def evaluate(rows, modules, sites, headers):
    faults = check(rows, modules, sites)
    client, _ = floor(rows)
    return faults + header_faults(headers, client[0])


def damaged(rows, modules):
    """(description, rows, modules, must name) of changes the check must reject."""
    def without(predicate):
        return [r for r in rows if not predicate(r)]

    def changed(function, **fields):
        return [dict(r, **fields) if r["function"] == function else r for r in rows]

    first = next(r for r in rows if r["use"] == "import" and r["module"] == "brixel.dll")
    yield ("a row removed (an import without its row)",
           without(lambda r: r is first), modules, first["function"])
    yield ("a row added for a function no module imports",
           rows + [dict(first, function="GetTickCount", line="added")], modules, "GetTickCount")
    grown = {name: dict(found, imports=found["imports"] | {("kernel32.dll", "GetTickCount64")})
             if name == "updateprep.exe" else found for name, found in modules.items()}
    yield "a new import in updateprep.exe", rows, grown, "GetTickCount64"
    yield ("the run-time lookup's row removed",
           without(lambda r: r["function"] == "SetDefaultDllDirectories"), modules, "SetDefaultDllDirectories")
    yield ("a lookup row whose name the module does not hold",
           rows + [dict(first, use="lookup", function="GetNativeSystemInfo", line="added")], modules,
           "GetNativeSystemInfo")
    yield ("the floor's function documented newer (headers then older than the floor)",
           changed("SetDllDirectoryA", client="Windows Vista"), modules, "the floor is 6.0")
    yield ("the lookup with a fallback counted as an import",
           changed("SetDefaultDllDirectories", use="import"), modules, "the floor is 6.2")
    ordinal = {name: dict(found, ordinals=found["ordinals"] + ["kernel32.dll #17"])
               if name == "brixel.dll" else found for name, found in modules.items()}
    yield "a Windows function imported by ordinal", rows, ordinal, "#17"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--table", required=True)
    parser.add_argument("--module", action="append", default=[], metavar="PATH",
                        help="a module we build: its table rows and PE header versions are checked")
    parser.add_argument("--report", action="append", default=[], metavar="PATH",
                        help="a module we ship but do not build: its rows are checked, its headers shown")
    parser.add_argument("--sources", action="append", default=[], metavar="MODULE=DIR",
                        help="the directory whose top-level files are MODULE's sources")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()

    rows, faults = read_table(args.table)
    modules, headers, reported = {}, {}, {}
    for path, built in [(p, True) for p in args.module] + [(p, False) for p in args.report]:
        data = pathlib.Path(path).read_bytes()
        name = pathlib.Path(path).name
        imports, ordinals = windows_imports(pe_checks.read_pe(data))
        modules[name] = {"imports": imports, "ordinals": ordinals, "data": data}
        (headers if built else reported)[name] = header_versions(data)
    directories = [tuple(s.split("=", 1)) for s in args.sources]
    sites = source_lookups(directories)
    if not sites:
        faults.append(f"no GetProcAddress found in {', '.join(d for _, d in directories)}: the source scan saw nothing")
    faults += evaluate(rows, modules, sites, headers)
    (client, client_names, client_set), (server, server_names, server_set) = floor(rows)

    if not args.self_test:
        for fault in faults:
            print(f"Windows version fault: {fault}")
        print(f"{len(rows)} rows; floor: client {' / '.join(client_names)} (NT {client[0]}.{client[1]}, "
              f"service pack {client[2]}) set by {', '.join(client_set)}; "
              f"server {' / '.join(server_names)} set by {len(server_set)} functions")
        for name, h in sorted(headers.items()):
            print(f"{name}: OS version {h[0]}.{h[1]}, subsystem version {h[2]}.{h[3]}")
        for name, h in sorted(reported.items()):
            print(f"{name} (shown, not checked): OS version {h[0]}.{h[1]}, subsystem version {h[2]}.{h[3]}")
        return 1 if faults else 0

    if faults:
        for fault in faults:
            print(f"Windows version fault: {fault}")
        print("self-test: the table and modules as they are must pass first")
        return 1
    missed = 0
    for description, table, found, named in damaged(rows, modules):
        caught = evaluate(table, found, sites, headers)
        hit = next((f for f in caught if named in f), None)
        print(f"{'caught' if hit else 'MISSED'}: {description}" + (f" ({hit})" if hit else f" {caught[:1]}"))
        missed += hit is None
    for text, expected in SCANNED:
        got = lookups_in(text)
        print(f"{'read' if got == expected else 'MISREAD'}: {text!r} -> {got}")
        missed += got != expected
    lost = [s for s in sites if s[1] != "SetDefaultDllDirectories"] + [("updateprep.exe", None, "updateprep.cpp:1")]
    caught = evaluate(rows, modules, lost, headers)
    hit = next((f for f in caught if "names no function" in f), None)
    print(f"{'caught' if hit else 'MISSED'}: a GetProcAddress whose name is not a string" + (f" ({hit})" if hit else ""))
    missed += hit is None
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
