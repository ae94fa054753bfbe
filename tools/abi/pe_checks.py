#!/usr/bin/env python3
"""Checks of shipped PE files that read the bytes themselves: the launcher updateprep.exe, the
hardening flags of every module we build, and the imports of a program built against brixel.dll.

- Launcher: GUI subsystem; imports exactly the allowed modules and names, all by name; resources
  exactly dialog 103, the string table block holding strings 103 and 109, icon group 107 and its
  one icon, all in language 1031 (German, Germany), the dialog as the please-wait template gives
  it, and the application manifest 1, language-neutral: well-formed XML in UTF-8 that asks for
  requireAdministrator without uiAccess, names supported Windows versions, and holds no other
  element (an allow-list: every element the loader knows changes how the program runs); no TLS
  directory and so no TLS callbacks.
- Hardening: DYNAMIC_BASE (with base relocations present) and NX_COMPAT, plus
  TERMINAL_SERVER_AWARE on the launcher.
- Consumer: a program's imports from brixel.dll are exactly the exports it calls, by name.

Each check has damaged copies (bytes changed in a copy of the file) that it must reject; the ABI
check runs them with --self-test. Usable alone: pe_checks.py launcher|hardening|consumer|self-test.
"""
import argparse
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree

# ---- The rules ----

# The launcher's load-time imports, exactly: what it calls and nothing of a runtime start-up.
LAUNCHER_IMPORTS = {
    "advapi32.dll": {"RegCloseKey", "RegOpenKeyExA", "RegQueryValueExA"},
    "kernel32.dll": {
        "CloseHandle", "CopyFileA", "CreateFileA", "CreateProcessA", "ExitProcess", "FormatMessageA",
        "GetCommandLineA", "GetCurrentDirectoryA", "GetExitCodeProcess", "GetFileAttributesA", "GetLastError",
        "GetModuleFileNameA", "GetModuleHandleA", "GetProcAddress", "IsDBCSLeadByte", "LocalFree", "ReadFile",
        "SetCurrentDirectoryA", "SetDllDirectoryA", "SetFileAttributesA", "WaitForSingleObject",
    },
    "user32.dll": {
        "CreateWindowExA", "DefWindowProcA", "DialogBoxParamA", "DispatchMessageA", "EndDialog",
        "GetMessageA", "LoadCursorA", "LoadIconA", "LoadStringA", "MessageBoxA", "PostQuitMessage",
        "RegisterClassExA", "ShowWindow", "TranslateMessage", "UpdateWindow",
    },
    # The C functions the compiler calls for the launcher's own code.
    "msvcrt.dll": {"memchr", "memcpy", "strlen"},
}

RT_ICON, RT_DIALOG, RT_STRING, RT_GROUP_ICON, RT_MANIFEST = 3, 5, 6, 14, 24
LANG_NEUTRAL, LANG_GERMAN_GERMANY = 0, 1031
# The loader reads a program's manifest from id 1 and no text of it is shown: language-neutral.
MANIFEST_ID = 1
RESOURCE_LANGUAGES = {RT_MANIFEST: LANG_NEUTRAL}  # every other type: LANG_GERMAN_GERMANY
DIALOG_ID, ICON_GROUP_ID = 103, 107
STRINGS = {103: "Ledgora Setup-Vorbereitung", 109: "SETUP"}
STRING_BLOCK = 103 // 16 + 1  # strings 96 to 111
assert all(s // 16 + 1 == STRING_BLOCK for s in STRINGS)

# The please-wait dialog: header and controls (id, class atom, text, x, y, cx, cy, style bits
# that must be set, style bits that must be clear).
DS_SETFONT, WS_CAPTION, WS_SYSMENU, WS_VISIBLE = 0x40, 0xC00000, 0x80000, 0x10000000
WS_GROUP, WS_TABSTOP, BS_DEFPUSHBUTTON, SS_CENTER = 0x20000, 0x10000, 0x1, 0x1
BUTTON, STATIC = 0x80, 0x82
DIALOG = {
    "style": DS_SETFONT | WS_CAPTION,
    "rect": (22, 17, 186, 51),
    "caption": "Ledgora Setup-Vorbereitung",
    "font": (8, "System"),
    "controls": [
        (1, BUTTON, "OK", (156, 0, 30, 11), BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, WS_VISIBLE),
        (0xFFFF, STATIC, "Es muessen vor dem Start des Setupprogramms einige Dateien erneuert werden.",
         (6, 9, 174, 18), SS_CENTER | WS_VISIBLE, 0),
        (0xFFFF, STATIC, "Bitte warten Sie einen Moment.", (3, 33, 180, 9), SS_CENTER | WS_VISIBLE, 0),
    ],
}

# The application manifest, as an allow-list of elements. An attribute's value is the one
# allowed, or a table of those allowed; every attribute listed is required and no other is
# allowed. Each child appears once, except that a repeated one appears one or more times with
# distinct attributes. trustInfo is in asm.v2, the namespace that Windows XP's loader reads too
# (asm.v3 is known only from Vista on).
ASM_V1, ASM_V2 = "urn:schemas-microsoft-com:asm.v1", "urn:schemas-microsoft-com:asm.v2"
COMPATIBILITY_V1 = "urn:schemas-microsoft-com:compatibility.v1"
WINDOWS_VERSION_IDS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


def allowed(namespace, local, attributes=None, children=(), repeated=False):
    return {"tag": f"{{{namespace}}}{local}", "local": local, "attributes": attributes or {},
            "children": children, "repeated": repeated}


MANIFEST = allowed(ASM_V1, "assembly", {"manifestVersion": "1.0"}, [
    allowed(ASM_V2, "trustInfo", children=[
        allowed(ASM_V2, "security", children=[
            allowed(ASM_V2, "requestedPrivileges", children=[
                allowed(ASM_V2, "requestedExecutionLevel", {"level": "requireAdministrator", "uiAccess": "false"}),
            ]),
        ]),
    ]),
    allowed(COMPATIBILITY_V1, "compatibility", children=[
        allowed(COMPATIBILITY_V1, "application", children=[
            allowed(COMPATIBILITY_V1, "supportedOS", {"Id": WINDOWS_VERSION_IDS}, repeated=True),
        ]),
    ]),
])

SUBSYSTEM_GUI = 2
DYNAMIC_BASE, NX_COMPAT, TERMINAL_SERVER_AWARE = 0x0040, 0x0100, 0x8000
RELOCS_STRIPPED = 0x0001
FLAG_NAMES = {DYNAMIC_BASE: "DYNAMIC_BASE", NX_COMPAT: "NX_COMPAT", TERMINAL_SERVER_AWARE: "TERMINAL_SERVER_AWARE"}

# ---- Reading a PE file ----


class PeError(Exception):
    pass


def read_pe(data):
    """The parts of a PE file the checks look at, with the file offsets of the fields that the
    damaged copies change."""
    if data[:2] != b"MZ":
        raise PeError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise PeError("no PE signature")
    coff = pe + 4
    sections_count, = struct.unpack_from("<H", data, coff + 2)
    optional_size, characteristics = struct.unpack_from("<HH", data, coff + 16)
    opt = coff + 20
    magic, = struct.unpack_from("<H", data, opt)
    if magic not in (0x10B, 0x20B):
        raise PeError(f"unknown optional header magic {magic:#x}")
    wide = magic == 0x20B
    image_base = struct.unpack_from("<Q", data, opt + 24)[0] if wide else struct.unpack_from("<I", data, opt + 28)[0]
    subsystem, dll_characteristics = struct.unpack_from("<HH", data, opt + 68)
    directories_at = opt + (112 if wide else 96)
    directories_count, = struct.unpack_from("<I", data, directories_at - 4)
    directories = [struct.unpack_from("<II", data, directories_at + 8 * i) for i in range(min(directories_count, 16))]
    directories += [(0, 0)] * (16 - len(directories))
    sections = []
    for i in range(sections_count):
        at = opt + optional_size + 40 * i
        name = data[at:at + 8].rstrip(b"\0").decode("latin-1")
        vsize, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
        sections.append({"name": name, "rva": rva, "vsize": vsize, "raw_size": raw_size, "raw_at": raw_at})
    info = {
        "data": data, "wide": wide, "image_base": image_base, "sections": sections,
        "characteristics": characteristics, "subsystem": subsystem, "dll_characteristics": dll_characteristics,
        "directories": directories,
        "at": {"characteristics": coff + 18, "subsystem": opt + 68, "dll_characteristics": opt + 70,
               "directories": directories_at},
    }
    info["imports"], info["at"]["imports"] = read_imports(info)
    info["resources"], info["at"]["resources"] = read_resources(info)
    info["tls_callbacks"] = read_tls_callbacks(info)
    return info


def offset_of(info, rva, size=1):
    """File offset of an RVA that lies in a section's raw data."""
    for s in info["sections"]:
        if s["rva"] <= rva and rva + size <= s["rva"] + min(s["raw_size"], max(s["vsize"], s["raw_size"])):
            return s["raw_at"] + rva - s["rva"]
    raise PeError(f"RVA {rva:#x} lies in no section's data")


def c_string(info, rva):
    data = info["data"]
    at = offset_of(info, rva)
    end = data.index(b"\0", at)
    return data[at:end].decode("latin-1")


def read_imports(info):
    """{module (lower case): [(ordinal or None, name or None)]} and the offsets of names and thunks."""
    data = info["data"]
    imports = {}
    where = {"module_names": {}, "names": {}, "thunks": {}}
    rva, size = info["directories"][1]
    if rva == 0:
        return imports, where
    thunk_size, ordinal_flag = (8, 1 << 63) if info["wide"] else (4, 1 << 31)
    at = offset_of(info, rva, 20)
    while True:
        lookup, _, _, name_rva, first_thunk = struct.unpack_from("<IIIII", data, at)
        if lookup == 0 and name_rva == 0 and first_thunk == 0:
            break
        module = c_string(info, name_rva).lower()
        where["module_names"][module] = offset_of(info, name_rva)
        entries = imports.setdefault(module, [])
        thunk_at = offset_of(info, lookup or first_thunk, thunk_size)
        while True:
            value = struct.unpack_from("<Q" if info["wide"] else "<I", data, thunk_at)[0]
            if value == 0:
                break
            if value & ordinal_flag:
                entries.append((value & 0xFFFF, None))
                where["thunks"][(module, f"#{value & 0xFFFF}")] = thunk_at
            else:
                name = c_string(info, value + 2)
                entries.append((None, name))
                where["names"][(module, name)] = offset_of(info, value + 2)
                where["thunks"][(module, name)] = thunk_at
            thunk_at += thunk_size
        at += 20
    return imports, where


def read_resources(info):
    """[(type, name, language, bytes)] of every leaf, and the offsets of the directory entries'
    ids by (type,), (type, name) and (type, name, language)."""
    data = info["data"]
    rva, size = info["directories"][2]
    leaves, where = [], {}
    if rva == 0:
        return leaves, where
    root = offset_of(info, rva, 16)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, directory + 12)
        for i in range(named + numbered):
            at = directory + 16 + 8 * i
            ident, target = struct.unpack_from("<II", data, at)
            if ident & 0x80000000:
                length, = struct.unpack_from("<H", data, root + (ident & 0x7FFFFFFF))
                start = root + (ident & 0x7FFFFFFF) + 2
                ident = data[start:start + 2 * length].decode("utf-16-le")
            yield ident, target, at

    for rtype, type_target, type_at in entries(root):
        where[(rtype,)] = type_at
        if not type_target & 0x80000000:
            raise PeError(f"resource type {rtype} is a leaf")
        for name, name_target, name_at in entries(root + (type_target & 0x7FFFFFFF)):
            where[(rtype, name)] = name_at
            if not name_target & 0x80000000:
                raise PeError(f"resource {rtype}/{name} has no language level")
            for lang, leaf, lang_at in entries(root + (name_target & 0x7FFFFFFF)):
                where[(rtype, name, lang)] = lang_at
                if leaf & 0x80000000:
                    raise PeError(f"resource {rtype}/{name}/{lang} nests deeper than three levels")
                data_rva, data_size = struct.unpack_from("<II", data, root + leaf)
                start = offset_of(info, data_rva, data_size)
                where[("data", rtype, name, lang)] = start
                leaves.append((rtype, name, lang, data[start:start + data_size]))
    return leaves, where


def read_tls_callbacks(info):
    """None without a TLS directory, else the list of callback addresses (possibly empty)."""
    rva, size = info["directories"][9]
    if rva == 0 and size == 0:
        return None
    data = info["data"]
    fmt, width = ("<Q", 8) if info["wide"] else ("<I", 4)
    at = offset_of(info, rva, 4 * width)
    callbacks_va = struct.unpack_from(fmt, data, at + 3 * width)[0]
    callbacks = []
    if callbacks_va:
        at = offset_of(info, callbacks_va - info["image_base"], width)
        while True:
            value = struct.unpack_from(fmt, data, at)[0]
            if value == 0:
                break
            callbacks.append(value)
            at += width
    return callbacks


def read_string_block(raw):
    """The 16 strings of a string table block, as texts."""
    strings, at = [], 0
    for _ in range(16):
        if at + 2 > len(raw):
            raise PeError("string table block is cut short")
        length, = struct.unpack_from("<H", raw, at)
        strings.append(raw[at + 2:at + 2 + 2 * length].decode("utf-16-le"))
        at += 2 + 2 * length
    return strings


def read_dialog(raw):
    """Header and controls of a DIALOG (not DIALOGEX) template."""
    def sz_or_ord(at):
        if struct.unpack_from("<H", raw, at)[0] == 0xFFFF:
            return struct.unpack_from("<H", raw, at + 2)[0], at + 4
        end = at
        while struct.unpack_from("<H", raw, end)[0] != 0:
            end += 2
        return raw[at:end].decode("utf-16-le"), end + 2

    if struct.unpack_from("<HH", raw, 0) == (1, 0xFFFF):
        raise PeError("the dialog is an extended template")
    style, _, count = struct.unpack_from("<IIH", raw, 0)
    rect = struct.unpack_from("<hhhh", raw, 10)
    menu, at = sz_or_ord(18)
    window_class, at = sz_or_ord(at)
    caption, at = sz_or_ord(at)
    font = None
    if style & DS_SETFONT:
        points, = struct.unpack_from("<H", raw, at)
        face, at = sz_or_ord(at + 2)
        font = (points, face)
    controls = []
    for _ in range(count):
        at = control_at = (at + 3) & ~3
        c_style, _ = struct.unpack_from("<II", raw, at)
        c_rect = struct.unpack_from("<hhhh", raw, at + 8)
        c_id, = struct.unpack_from("<H", raw, at + 16)
        c_class, at = sz_or_ord(at + 18)
        c_text, at = sz_or_ord(at)
        extra, = struct.unpack_from("<H", raw, at)
        at += 2 + extra
        controls.append({"id": c_id, "class": c_class, "text": c_text, "rect": c_rect, "style": c_style,
                         "at": control_at})
    return {"style": style, "rect": rect, "menu": menu, "class": window_class, "caption": caption, "font": font,
            "controls": controls}


# ---- The checks ----


def check_hardening(info, name, terminal_server_aware=False):
    """Faults of a module against ASLR, DEP (and, for the launcher, terminal-server awareness)."""
    faults = []
    wanted = [DYNAMIC_BASE, NX_COMPAT] + ([TERMINAL_SERVER_AWARE] if terminal_server_aware else [])
    for flag in wanted:
        if not info["dll_characteristics"] & flag:
            faults.append(f"{name}: {FLAG_NAMES[flag]} is not set")
    # DYNAMIC_BASE without relocations: the loader cannot move the module and ASLR does nothing.
    if info["characteristics"] & RELOCS_STRIPPED or info["directories"][5][1] == 0:
        faults.append(f"{name}: no base relocations, so it cannot be moved")
    return faults


def check_launcher(info):
    """Faults of updateprep.exe against its subsystem, imports, resources and TLS."""
    faults = []
    if info["subsystem"] != SUBSYSTEM_GUI:
        faults.append(f"subsystem {info['subsystem']}, not the Windows GUI (2)")

    for module, entries in sorted(info["imports"].items()):
        allowed = LAUNCHER_IMPORTS.get(module)
        if allowed is None:
            faults.append(f"import module {module} not allowed")
            continue
        names = set()
        for ordinal, name in entries:
            if name is None:
                faults.append(f"{module} ordinal {ordinal} imported; only names are allowed")
            elif name not in allowed:
                faults.append(f"{module} import {name} not allowed")
            names.add(name)
        for name in sorted(allowed - names):
            faults.append(f"{module} import {name} missing")
    for module in sorted(set(LAUNCHER_IMPORTS) - set(info["imports"])):
        faults.append(f"import module {module} missing")

    faults += check_launcher_resources(info["resources"])

    if info["tls_callbacks"] is not None:
        faults.append("a TLS directory is present"
                      + (f", with callbacks {[hex(c) for c in info['tls_callbacks']]}" if info["tls_callbacks"] else ""))
    return faults


def check_launcher_resources(leaves):
    faults = []
    by_key = {}
    for rtype, name, lang, raw in leaves:
        wanted = RESOURCE_LANGUAGES.get(rtype, LANG_GERMAN_GERMANY)
        if lang != wanted:
            faults.append(f"resource {rtype}/{name} in language {lang}, not {wanted}")
        by_key[(rtype, name)] = raw
    expected = {(RT_DIALOG, DIALOG_ID), (RT_STRING, STRING_BLOCK), (RT_GROUP_ICON, ICON_GROUP_ID),
                (RT_MANIFEST, MANIFEST_ID)}

    group = by_key.get((RT_GROUP_ICON, ICON_GROUP_ID))
    if group is not None:
        reserved, kind, count = struct.unpack_from("<HHH", group, 0)
        images = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
        if kind != 1 or len(images) != 1:
            faults.append(f"icon group {ICON_GROUP_ID} holds {count} images, not one icon")
        for width, height, colours, _, _, bits, size, icon_id in images:
            expected.add((RT_ICON, icon_id))
            if (width, height) != (32, 32) or not (colours == 16 or bits == 4):
                faults.append(f"icon {icon_id} is {width}x{height} with {colours or 2 ** bits} colours, "
                              "not 32x32 with 16")
            icon = by_key.get((RT_ICON, icon_id))
            if icon is not None and len(icon) != size:
                faults.append(f"icon {icon_id} holds {len(icon)} bytes, its group says {size}")

    for key in sorted(set(by_key) - expected, key=str):
        faults.append(f"unexpected resource type {key[0]} id {key[1]}")
    for key in sorted(expected - set(by_key), key=str):
        faults.append(f"resource type {key[0]} id {key[1]} missing")

    block = by_key.get((RT_STRING, STRING_BLOCK))
    if block is not None:
        strings = read_string_block(block)
        for i, text in enumerate(strings):
            wanted = STRINGS.get((STRING_BLOCK - 1) * 16 + i, "")
            if text != wanted:
                faults.append(f"string {(STRING_BLOCK - 1) * 16 + i} is {text!r}, not {wanted!r}")

    dialog = by_key.get((RT_DIALOG, DIALOG_ID))
    if dialog is not None:
        faults += check_dialog(read_dialog(dialog))

    manifest = by_key.get((RT_MANIFEST, MANIFEST_ID))
    if manifest is not None:
        faults += [f"manifest: {f}" for f in check_manifest(manifest)]
    return faults


def local_name(tag):
    return tag.rpartition("}")[2]


def element_name(tag):
    """'local (namespace)' of an ElementTree tag."""
    namespace = tag[1:].partition("}")[0] if tag.startswith("{") else "no namespace"
    return f"{local_name(tag)} ({namespace})"


def check_manifest(raw):
    """Faults of an application manifest against MANIFEST: its encoding, its well-formedness,
    and each element, attribute and text in it."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        return [f"not UTF-8 ({e.reason} at byte {e.start})"]
    declaration = re.match(r"\ufeff?<\?xml[^>]*?\bencoding\s*=\s*[\"']([^\"']*)[\"']", text)
    if declaration and declaration.group(1).lower() != "utf-8":
        return [f"declares the encoding {declaration.group(1)}, not UTF-8"]
    if "<!DOCTYPE" in text:
        return ["holds a document type declaration"]
    try:
        root = ElementTree.fromstring(raw)
    except ElementTree.ParseError as e:
        return [f"not well-formed XML ({e})"]
    faults = []
    check_element(root, MANIFEST, faults)
    return faults


def check_element(element, rule, faults):
    """Faults of an element, and of everything in it, against its rule."""
    local, attributes = rule["local"], rule["attributes"]
    if element.tag != rule["tag"]:
        faults.append(f"the root is {element_name(element.tag)}, not {element_name(rule['tag'])}")
        return
    for key in sorted(set(element.attrib) - set(attributes)):
        faults.append(f"{local} has the attribute {key} that is not allowed")
    for key, wanted in attributes.items():
        value = element.get(key)
        if value is None:
            faults.append(f"{local} has no attribute {key}")
        elif isinstance(wanted, str) and value != wanted:
            faults.append(f'{local} {key} is "{value}", not "{wanted}"')
        elif not isinstance(wanted, str) and value.lower() not in wanted:
            faults.append(f'{local} {key} "{value}" is none of {", ".join(wanted.values())}')
    if (element.text or "").strip():
        faults.append(f"{local} holds the text {element.text.strip()!r}")

    by_tag = {r["tag"]: r for r in rule["children"]}
    seen = {}
    for child in element:
        if (child.tail or "").strip():
            faults.append(f"{local} holds the text {child.tail.strip()!r}")
        child_rule = by_tag.get(child.tag)
        if child_rule is None:
            inside = list(dict.fromkeys(local_name(e.tag) for e in child.iter() if e is not child))
            faults.append(f"{local} holds the element {element_name(child.tag)} that is not allowed"
                          + (f" (with {', '.join(inside)})" if inside else ""))
            continue
        seen.setdefault(child.tag, []).append(child)
        check_element(child, child_rule, faults)
    for tag, child_rule in by_tag.items():
        found = seen.get(tag, [])
        child_local = child_rule["local"]
        if not found:
            faults.append(f"{local} has no {child_local}")
        elif len(found) > 1 and not child_rule["repeated"]:
            faults.append(f"{local} holds {child_local} {len(found)} times")
        elif child_rule["repeated"]:
            keys = [tuple(sorted((k, v.lower()) for k, v in c.attrib.items())) for c in found]
            if len(set(keys)) != len(keys):
                faults.append(f"{local} holds the same {child_local} twice")


def check_dialog(dialog):
    faults = []
    if dialog["style"] != DIALOG["style"]:
        faults.append(f"dialog style {dialog['style']:#x}, not {DIALOG['style']:#x}")
    for field in ("rect", "caption", "font"):
        if dialog[field] != DIALOG[field]:
            faults.append(f"dialog {field} {dialog[field]!r}, not {DIALOG[field]!r}")
    if len(dialog["controls"]) != len(DIALOG["controls"]):
        faults.append(f"dialog has {len(dialog['controls'])} controls, not {len(DIALOG['controls'])}")
    for number, (control, want) in enumerate(zip(dialog["controls"], DIALOG["controls"]), 1):
        ident, window_class, text, rect, style_set, style_clear = want
        got = (control["id"], control["class"], control["text"], control["rect"])
        if got != (ident, window_class, text, rect):
            faults.append(f"dialog control {number} is {got!r}, not {(ident, window_class, text, rect)!r}")
        if control["style"] & style_set != style_set or control["style"] & style_clear:
            faults.append(f"dialog control {number} style {control['style']:#x}")
    return faults


def check_consumer(info, called):
    """Faults of a program's imports from brixel.dll against the exports it calls."""
    entries = info["imports"].get("brixel.dll")
    if entries is None:
        return ["brixel.dll is not imported"]
    faults = []
    names = set()
    for ordinal, name in entries:
        if name is None:
            faults.append(f"brixel.dll ordinal {ordinal} imported by ordinal, not by name")
        else:
            names.add(name)
    for name in sorted(names - set(called)):
        faults.append(f"brixel.dll import {name} that the program does not call")
    for name in sorted(set(called) - names):
        faults.append(f"brixel.dll export {name} not bound by name")
    return faults


# ---- Damaged copies ----


def patched(data, at, new):
    copy = bytearray(data)
    copy[at:at + len(new)] = new
    return bytes(copy)


def patched_u16(data, at, change):
    value, = struct.unpack_from("<H", data, at)
    return patched(data, at, struct.pack("<H", change(value)))


def hardening_damages(info):
    """(description, damaged bytes, fault expected) that check_hardening must reject."""
    data, at = info["data"], info["at"]
    yield ("DYNAMIC_BASE cleared", patched_u16(data, at["dll_characteristics"], lambda v: v & ~DYNAMIC_BASE),
           "DYNAMIC_BASE is not set")
    yield ("NX_COMPAT cleared", patched_u16(data, at["dll_characteristics"], lambda v: v & ~NX_COMPAT),
           "NX_COMPAT is not set")
    stripped = patched_u16(data, at["characteristics"], lambda v: v | RELOCS_STRIPPED)
    yield ("relocations stripped", patched(stripped, at["directories"] + 8 * 5, bytes(8)),
           "no base relocations")


def launcher_damages(info):
    """(description, damaged bytes, fault expected) that the launcher's checks must reject."""
    data, at = info["data"], info["at"]
    yield from hardening_damages(info)
    yield ("TERMINAL_SERVER_AWARE cleared",
           patched_u16(data, at["dll_characteristics"], lambda v: v & ~TERMINAL_SERVER_AWARE),
           "TERMINAL_SERVER_AWARE is not set")
    yield "a console program", patched_u16(data, at["subsystem"], lambda v: 3), "subsystem 3"

    imports = at["imports"]
    thunk_size = 8 if info["wide"] else 4
    yield ("an import not allowed (MessageBoxW)",
           patched(data, imports["names"][("user32.dll", "MessageBoxA")], b"MessageBoxW"),
           "user32.dll import MessageBoxW not allowed")
    shell32 = patched(data, imports["module_names"]["advapi32.dll"], b"SHELL32.dll\0")
    yield "a module not allowed (shell32.dll)", shell32, "import module shell32.dll not allowed"
    yield "a module missing (advapi32.dll)", shell32, "import module advapi32.dll missing"
    yield ("the DLL search restriction dropped (import list cut at SetDllDirectoryA)",
           patched(data, imports["thunks"][("kernel32.dll", "SetDllDirectoryA")], bytes(thunk_size)),
           "kernel32.dll import SetDllDirectoryA missing")
    by_ordinal = (1 << (8 * thunk_size - 1)) | 650
    yield ("an import by ordinal",
           patched(data, imports["thunks"][("user32.dll", "MessageBoxA")], by_ordinal.to_bytes(thunk_size, "little")),
           "user32.dll ordinal 650 imported")

    res = at["resources"]
    yield ("the dialog in English (United States)",
           patched(data, res[(RT_DIALOG, DIALOG_ID, LANG_GERMAN_GERMANY)], struct.pack("<H", 1033)),
           "in language 1033")
    dialog_104 = patched(data, res[(RT_DIALOG, DIALOG_ID)], struct.pack("<H", 104))
    yield "a dialog 104", dialog_104, "unexpected resource type 5 id 104"
    yield "no dialog 103", dialog_104, "resource type 5 id 103 missing"
    yield ("the icon as a bitmap", patched(data, res[(RT_ICON,)], struct.pack("<H", 2)),
           "resource type 3 id 1 missing")
    block_at = res[("data", RT_STRING, STRING_BLOCK, LANG_GERMAN_GERMANY)]
    # Strings 96 to 102 are empty: string 103 starts after seven length words and its own.
    yield ("string 103 changed", patched(data, block_at + 2 * 7 + 2, "X".encode("utf-16-le")),
           "string 103 is 'Xedgora")
    group_at = res[("data", RT_GROUP_ICON, ICON_GROUP_ID, LANG_GERMAN_GERMANY)]
    yield "a cursor group", patched(data, group_at + 2, struct.pack("<H", 2)), "not one icon"
    yield "the icon as 48x48", patched(data, group_at + 6, bytes([48, 48])), "is 48x48"
    yield "the icon's size not as its group says", patched(data, group_at + 6 + 8, struct.pack("<I", 1)), \
        "its group says 1"
    dialog_at = res[("data", RT_DIALOG, DIALOG_ID, LANG_GERMAN_GERMANY)]
    dialog = read_dialog(data[dialog_at:])
    yield ("the dialog with a system menu",
           patched(data, dialog_at, struct.pack("<I", DIALOG["style"] | WS_SYSMENU)), "dialog style")
    yield "the dialog moved", patched(data, dialog_at + 10, struct.pack("<h", 23)), "dialog rect"
    yield "the dialog's last control dropped", patched(data, dialog_at + 8, struct.pack("<H", 2)), "2 controls"
    button, text = dialog["controls"][0], dialog["controls"][2]
    yield ("the dialog's OK button visible",
           patched(data, dialog_at + button["at"], struct.pack("<I", button["style"] | WS_VISIBLE)),
           "dialog control 1 style")
    yield ("a dialog text moved", patched(data, dialog_at + text["at"] + 8, struct.pack("<h", 4)),
           "dialog control 3 is")
    yield from manifest_damages(info)
    yield "a TLS callback", with_tls_callback(info), "with callbacks"


def manifest_damages(info):
    """Damaged copies of the launcher's manifest: the resource dropped or moved, and its XML
    changed in place (a replacement shorter than what it replaces is padded with blanks)."""
    data, res = info["data"], info["at"]["resources"]
    yield ("no manifest (its type changed to 23)", patched(data, res[(RT_MANIFEST,)], struct.pack("<H", 23)),
           "resource type 24 id 1 missing")
    yield ("the manifest in German (Germany)",
           patched(data, res[(RT_MANIFEST, MANIFEST_ID, LANG_NEUTRAL)], struct.pack("<H", LANG_GERMAN_GERMANY)),
           "resource 24/1 in language 1031, not 0")
    at = res[("data", RT_MANIFEST, MANIFEST_ID, LANG_NEUTRAL)]
    raw = next(r for t, n, _, r in info["resources"] if (t, n) == (RT_MANIFEST, MANIFEST_ID))

    def changed(old, new):
        where = raw.find(old)
        if where < 0 or len(new) > len(old):
            raise PeError(f"the manifest has no {old!r} to replace with {new!r}")
        return patched(data, at + where, new.ljust(len(old)))

    def section(start, end):
        begin = raw.index(start)
        return raw[begin:raw.index(end, begin) + len(end)]

    compatibility = section(b"<compatibility", b"</compatibility>")
    vista = section(b'<supportedOS Id="{e2011457', b"/>")
    yield ("asInvoker", changed(b'"requireAdministrator"', b'"asInvoker"'), 'level is "asInvoker"')
    yield ("highestAvailable", changed(b'"requireAdministrator"', b'"highestAvailable"'),
           'level is "highestAvailable"')
    yield ("uiAccess true", changed(b'uiAccess="false"', b'uiAccess="true"'), 'uiAccess is "true"')
    yield ("the level dropped", changed(b'level="requireAdministrator"', b""), "has no attribute level")
    yield ("malformed XML (an end tag misspelt)", changed(b"</assembly>", b"</assembl >"), "not well-formed XML")
    yield ("malformed XML (cut short)", changed(b"</assembly>", b""), "not well-formed XML")
    yield ("a comment in code page 1252",
           changed(compatibility, "<!-- Unterstützte Windows-Versionen -->".encode("cp1252")), "not UTF-8")
    yield ("another encoding declared", changed(b'encoding="UTF-8"', b'encoding="ASCII"'), "declares the encoding ASCII")
    yield ("trustInfo in asm.v3, which Windows XP does not read",
           changed(b'<trustInfo xmlns="urn:schemas-microsoft-com:asm.v2"',
                   b'<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"'),
           "trustInfo (urn:schemas-microsoft-com:asm.v3) that is not allowed")
    yield ("no compatibility section", changed(compatibility, b""), "assembly has no compatibility")
    yield ("a Windows version that does not exist", changed(b'{e2011457', b'{f2011457'), "is none of")
    yield ("a Windows version twice", changed(vista, section(b'<supportedOS Id="{35138b9a', b"/>")),
           "the same supportedOS twice")
    yield ("maxversiontested", changed(vista, b'<maxversiontested Id="10.0.19041.0"/>'),
           "maxversiontested (urn:schemas-microsoft-com:compatibility.v1) that is not allowed")
    # Elements Windows acts on, each written in place of the compatibility section.
    for description, element, expected in [
        ("a dependency on Common Controls 6", b'<dependency><dependentAssembly><assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls"'
         b' version="6.0.0.0" processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>'
         b'</dependentAssembly></dependency>', "element dependency (urn:schemas-microsoft-com:asm.v1)"),
        ("dpiAware", b'<application xmlns="urn:schemas-microsoft-com:asm.v3"><windowsSettings>'
         b'<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>'
         b'</windowsSettings></application>', "(with windowsSettings, dpiAware)"),
        ("longPathAware", b'<application xmlns="urn:schemas-microsoft-com:asm.v3"><windowsSettings>'
         b'<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>'
         b'</windowsSettings></application>', "(with windowsSettings, longPathAware)"),
    ]:
        yield (f"{description} written in", changed(compatibility, element), expected)


def with_tls_callback(info):
    """A TLS directory with one callback, written into the padding after the .rdata section."""
    data = info["data"]
    width = 8 if info["wide"] else 4
    kind = "<" + ("Q" if info["wide"] else "I")
    for s in info["sections"]:
        if s["name"] == ".rdata" and s["raw_size"] - s["vsize"] >= 8 * width + 8:
            start_rva = (s["rva"] + s["vsize"] + 7) & ~7
            callbacks_rva = start_rva + 6 * width
            directory = struct.pack(kind[0] + kind[1] * 6, 0, 0, 0, info["image_base"] + callbacks_rva, 0, 0)
            callbacks = struct.pack(kind[0] + kind[1] * 2, info["image_base"] + s["rva"], 0)
            copy = patched(data, offset_of(info, start_rva), directory + callbacks)
            return patched(copy, info["at"]["directories"] + 8 * 9, struct.pack("<II", start_rva, 6 * width))
    raise PeError("no room for a TLS directory in .rdata")


def consumer_damages(info, called):
    """(description, damaged bytes, fault expected) that check_consumer must reject."""
    data, at = info["data"], info["at"]["imports"]
    name = sorted(called)[0]
    thunk_size = 8 if info["wide"] else 4
    by_ordinal = (1 << (8 * thunk_size - 1)) | 19
    yield (f"{name} bound by ordinal",
           patched(data, at["thunks"][("brixel.dll", name)], by_ordinal.to_bytes(thunk_size, "little")),
           "imported by ordinal")
    renamed = patched(data, at["names"][("brixel.dll", name)], b"X")
    yield f"{name} bound under another name", renamed, f"export {name} not bound by name"
    yield f"an export bound that the program does not call", renamed, "that the program does not call"
    yield "brixel.dll not imported", patched(data, at["module_names"]["brixel.dll"], b"BRIXEX"), \
        "brixel.dll is not imported"


# ---- Running ----


def load(path):
    with open(path, "rb") as f:
        return read_pe(f.read())


def self_test(damages, check, label):
    """Runs check on every damaged copy; a copy counts as caught only by the fault it was made
    to show. Returns the number of copies missed."""
    missed = 0
    for description, damaged, expected in damages:
        try:
            faults = check(read_pe(damaged))
        except (PeError, struct.error, ValueError, UnicodeDecodeError) as e:
            faults = [f"unreadable: {e}"]
        hits = [f for f in faults if expected in f]
        print(f"{'caught' if hits else 'MISSED'}: {label}: {description}"
              + (f" ({hits[0]})" if hits else f" (expected '{expected}', found {faults})"))
        missed += not hits
    return missed


def run_launcher(path, damaged=False):
    info = load(path)
    check = lambda i: check_launcher(i) + check_hardening(i, "updateprep.exe", terminal_server_aware=True)
    if damaged:
        return check(info), self_test(launcher_damages(info), check, "updateprep.exe")
    return check(info), 0


def run_hardening(path, damaged=False):
    info = load(path)
    name = path.replace("\\", "/").rsplit("/", 1)[-1]
    check = lambda i: check_hardening(i, name)
    if damaged:
        return check(info), self_test(hardening_damages(info), check, name)
    return check(info), 0


def describe_flags(path):
    info = load(path)
    flags = [n for f, n in FLAG_NAMES.items() if info["dll_characteristics"] & f]
    relocs = not (info["characteristics"] & RELOCS_STRIPPED) and info["directories"][5][1] != 0
    return f"{', '.join(flags) or 'no hardening flags'}; base relocations {'present' if relocs else 'absent'}"


# ---- As part of the ABI check ----


def add_arguments(parser):
    """The ABI check's options for these checks."""
    parser.add_argument("--launcher", help="updateprep.exe: subsystem, imports, resources, TLS, hardening")
    parser.add_argument("--hardened", nargs="*", default=[], help="other modules we build: ASLR and DEP")
    parser.add_argument("--report-flags", nargs="*", default=[],
                        help="modules shipped but not built here: their flags are shown, not checked")


def run(args, self_test):
    """Runs the checks the options of add_arguments name, printing each fault (and, with
    self_test, each damaged copy). Returns (number of faults, number of damaged copies missed)."""
    faults, missed = [], 0
    if args.launcher:
        found, not_caught = run_launcher(args.launcher, self_test)
        faults += found
        missed += not_caught
    for path in args.hardened:
        found, not_caught = run_hardening(path, self_test)
        faults += found
        missed += not_caught
    for fault in faults:
        print(f"PE fault: {fault}")
    for path in ([args.launcher] if args.launcher else []) + args.hardened:
        print(f"{path}: {describe_flags(path)}")
    for path in args.report_flags:
        print(f"{path} (not built here, not checked): {describe_flags(path)}")
    return len(faults), missed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["launcher", "hardening", "consumer", "flags"])
    parser.add_argument("files", nargs="+")
    parser.add_argument("--calls", default="", help="consumer: the brixel.dll exports it calls, comma-separated")
    parser.add_argument("--self-test", action="store_true", help="also reject damaged copies")
    args = parser.parse_args()

    faults, missed = [], 0
    for path in args.files:
        if args.what == "flags":
            print(f"{path}: {describe_flags(path)}")
        elif args.what == "launcher":
            found, not_caught = run_launcher(path, args.self_test)
            faults += found
            missed += not_caught
        elif args.what == "hardening":
            found, not_caught = run_hardening(path, args.self_test)
            faults += found
            missed += not_caught
        else:
            called = [n for n in args.calls.split(",") if n]
            info = load(path)
            faults += check_consumer(info, called)
            if args.self_test:
                missed += self_test(consumer_damages(info, called), lambda i: check_consumer(i, called), path)
    for fault in faults:
        print(f"PE fault: {fault}")
    if not faults and args.what != "flags":
        print(f"{args.what}: {len(args.files)} file(s) as required")
    return 1 if faults or missed else 0


if __name__ == "__main__":
    sys.exit(main())
