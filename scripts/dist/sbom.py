#!/usr/bin/python3
"""The software bill of materials of a staging, in CycloneDX 1.6 JSON: sbom.py BUILD_DIR DEST.

Lists every file in DEST (but the staging's marker, SHA256SUMS and the bill itself) with its
SHA-256; the third-party parts inside our files and zlib1.dll, each with the Debian package it was
built from, read from this machine's package database; every DLL bound at load that does not ship,
read from the import tables of the shipped PE files, marked as Windows' or as the host
application's. The same build and staging give the same bytes: the time is the build's
SOURCE_DATE_EPOCH (the PE time stamp the linker took from it) and the serial number comes from a
hash of the content. Writes DEST/sbom/brixel-VERSION.cdx.json.
"""
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "abi"))
import pe_checks  # noqa: E402

SKIPPED = (".brixel-dist", "SHA256SUMS")
# Not shipped, not Windows': the host application's runtime and its encryption component.
HOST_PLATFORM = ("cdlli15.dll", "cryptapi.dll")
# Which third-party parts each of our modules links in, as the linker's maps showed when this was
# written (check with -Wl,-Map when a link changes): the DLLs get the MinGW-w64 start-up and
# support code and, with -static-libgcc, parts of GCC's runtime (no part of libstdc++ is used);
# updateprep.exe links with -nostdlib and gets only MinGW-w64's import stubs of the Windows DLLs it
# calls. zlib1.dll holds the same kinds of runtime parts, linked by Debian's build of it with that
# build's toolchain (see FOREIGN_TOOLCHAIN).
CONTAINS = {
    "bin/brixel.dll": ("mingw-w64-runtime", "libgcc"),
    "bin/updateprep.exe": ("mingw-w64-runtime",),
    "bin/gnuregex.dll": ("gnu-regex", "mingw-w64-runtime", "libgcc"),
    "bin/zlib1.dll": ("zlib", "mingw-w64-runtime", "libgcc"),
}
# Files whose runtime parts were linked by another build's toolchain, with the part whose Debian
# package built them: the versions and packages named are this machine's, not that build's.
FOREIGN_TOOLCHAIN = {"bin/zlib1.dll": "zlib"}
# gnuregex.dll's number formatting (mingw-w64-crt/gdtoa, mingw_pformat.c) is under the Lucent
# licence, which SPDX does not list; its text is in the MinGW-w64 runtime's copyright file.
LUCENT = "LicenseRef-Lucent-gdtoa"
LUCENT_IN = ("bin/gnuregex.dll",)
GCC_LICENCE = "GPL-3.0-or-later WITH GCC-exception-3.1"
DEBIAN = {"name": "Debian", "url": ["https://www.debian.org"]}


class SbomError(Exception):
    pass


def read_cache(build):
    cache = {}
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([A-Za-z0-9_.-]+)(?::[A-Z]+)?=(.*)$", line.rstrip("\n"))
            if m:
                cache[m.group(1)] = m.group(2)
    for key in ("CMAKE_PROJECT_VERSION", "CMAKE_HOME_DIRECTORY", "MINGW_ZLIB_DLL", "GNULIB_TOOL"):
        if not cache.get(key):
            raise SbomError(f"{key} is not in {build}/CMakeCache.txt")
    return cache


def compilers(build):
    """The C and C++ compilers CMake found (the toolchain file names them; the cache does not)."""
    found = {}
    files = os.path.join(build, "CMakeFiles")
    for version in sorted(os.listdir(files)):
        for lang, name in (("C", "CMakeCCompiler.cmake"), ("CXX", "CMakeCXXCompiler.cmake")):
            path = os.path.join(files, version, name)
            if os.path.isfile(path):
                with open(path, encoding="utf-8") as f:
                    m = re.search(rf'^set\(CMAKE_{lang}_COMPILER "([^"]+)"\)', f.read(), re.M)
                if m:
                    found[lang] = m.group(1)
    if set(found) != {"C", "CXX"}:
        raise SbomError(f"the compilers are not recorded under {files}")
    return found["C"], found["CXX"]


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


def debian_package(path):
    """(package, version, architecture) of the Debian package that installed a file."""
    owner = run("dpkg-query", "-S", os.path.realpath(path)).split(":")[0]
    version, arch = run("dpkg-query", "-W", "-f=${Version} ${Architecture}", owner).split()
    return owner, version, arch


def upstream(version):
    """Debian's version without epoch, repack suffix and Debian revision: 1:1.2.13+dfsg-1 -> 1.2.13."""
    version = version.split(":", 1)[-1]
    version = version.rsplit("-", 1)[0] if "-" in version else version
    return re.split(r"[+~]", version, 1)[0]


def distribution():
    """This machine's Debian release (bookworm), for the package URLs' distro qualifier."""
    with open("/etc/os-release", encoding="utf-8") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    name = fields.get("VERSION_CODENAME", "").strip('"')
    if fields.get("ID", "").strip('"') != "debian" or not name:
        raise SbomError("not built on Debian (/etc/os-release): the packages cannot be named")
    return name


def purl(package, version, arch):
    quoted = version.replace("%", "%25").replace("+", "%2B").replace(":", "%3A")
    return f"pkg:deb/debian/{package}@{quoted}?arch={arch}&distro={distribution()}"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def third_parties(cache, patch):
    """The third-party parts by key, each from the package its build took it from."""
    cc, _ = compilers(cache["BUILD_DIR"])
    parts = {}

    def part(key, name, source, licence, description, **extra):
        package, version, arch = debian_package(source)
        entry = {
            "type": "library", "name": name, "version": upstream(version), "description": description,
            "supplier": DEBIAN, "licenses": [{"expression": licence}],
            "purl": purl(package, version, arch),
            "properties": [{"name": "brixel:debian-package", "value": f"{package} {version} {arch}"}],
        }
        entry.update(extra)
        parts[key] = entry

    part("zlib", "zlib", cache["MINGW_ZLIB_DLL"], "Zlib",
         "zlib compression library, as Debian builds it for MinGW-w64 (zlib1.dll ships unchanged)")
    with open(patch, "rb") as f:
        patch_text = f.read().decode("utf-8")
    gnulib = os.path.join(os.path.dirname(os.path.realpath(cache["GNULIB_TOOL"])), "modules", "regex")
    part("gnu-regex", "GNU regex (gnulib)", gnulib,
         "LGPL-2.1-or-later",
         "POSIX regular expressions from gnulib's regex module, built into gnuregex.dll with our patch",
         pedigree={
             "patches": [{"type": "unofficial", "diff": {
                 "text": {"contentType": "text/x-diff", "content": patch_text}}}],
             "notes": "Modified: regex-allocation-failures.patch (SHA-256 " + sha256(patch)
                      + ") mends the handling of failed allocations; the complete corresponding source"
                      " ships in source/.",
         })
    parts["gnu-regex"]["properties"].append(
        {"name": "brixel:patch-sha256", "value": f"regex-allocation-failures.patch {sha256(patch)}"})
    crt = run(cc, "-print-file-name=crt2.o")
    # notices.sh ships the package's copyright file under the package's name.
    crt_copyright = f"licenses/{debian_package(crt)[0]}.copyright"
    part("mingw-w64-runtime", "MinGW-w64 runtime", crt,
         "ZPL-2.1 AND LicenseRef-mingw-w64-public-domain",
         "MinGW-w64 C runtime start-up and support code, linked statically; ZPL 2.1 with parts in"
         f" the public domain ({crt_copyright} lists each file's terms)")
    parts["mingw-w64-runtime"]["properties"].append({"name": "brixel:licence-texts", "value": crt_copyright})
    part("libgcc", "libgcc", run(cc, "-print-libgcc-file-name"), GCC_LICENCE,
         "GCC's low-level runtime library, linked statically (-static-libgcc)")
    return parts


def staged_files(dest, own):
    files = []
    for root, dirs, names in os.walk(dest):
        dirs.sort()
        for name in names:
            rel = os.path.relpath(os.path.join(root, name), dest).replace(os.sep, "/")
            if rel not in SKIPPED and rel != own:
                files.append(rel)
    return sorted(files)


def pe_time_stamp(data):
    """TimeDateStamp of the COFF file header."""
    return struct.unpack_from("<I", data, struct.unpack_from("<I", data, 0x3C)[0] + 8)[0]


def file_type(rel):
    if rel.endswith(".dll"):
        return "library"
    return "application" if rel.endswith(".exe") else "file"


def build_sbom(build, dest):
    cache = read_cache(build)
    cache["BUILD_DIR"] = build
    version = cache["CMAKE_PROJECT_VERSION"]
    own = f"sbom/brixel-{version}.cdx.json"
    patch = os.path.join(cache["CMAKE_HOME_DIRECTORY"], "cmake", "gnuregex", "regex-allocation-failures.patch")
    parts = third_parties(cache, patch)
    files = staged_files(dest, own)
    pe = {rel: pe_checks.load(os.path.join(dest, rel)) for rel in files if file_type(rel) != "file"}
    if "bin/brixel.dll" not in pe:
        raise SbomError(f"{dest} holds no bin/brixel.dll")
    unknown = sorted(set(pe) - set(CONTAINS))
    if unknown:
        raise SbomError(f"what {', '.join(unknown)} links in is not known here (CONTAINS)")
    # The linker took the PE time stamps from the build's SOURCE_DATE_EPOCH.
    epoch = pe_time_stamp(pe["bin/brixel.dll"]["data"])

    # The corresponding source of GNU regex, where the staging has it.
    sources = [rel for rel in files if re.fullmatch(r"source/gnuregex-[^/]*\.tar\.gz", rel)]
    shipped = {os.path.basename(rel).lower(): f"file:{rel}" for rel in pe}
    components, dependencies, platform = [], [], {}
    for rel in files:
        entry = {"type": file_type(rel), "bom-ref": f"file:{rel}", "name": rel}
        if rel == "bin/zlib1.dll":
            entry["version"] = parts["zlib"]["version"]
            entry["supplier"] = DEBIAN
        elif rel == "bin/gnuregex.dll":
            entry["version"] = parts["gnu-regex"]["version"]
        elif rel.split("/")[0] in ("bin", "include", "lib"):
            entry["version"] = version
        entry["hashes"] = [{"alg": "SHA-256", "content": sha256(os.path.join(dest, rel))}]
        inner = []
        for key in CONTAINS.get(rel, ()):
            inner.append({"bom-ref": f"file:{rel}#{key}", **parts[key]})
            inner[-1]["properties"] = list(inner[-1]["properties"])
            if rel in FOREIGN_TOOLCHAIN and key in ("mingw-w64-runtime", "libgcc"):
                builder = "Debian's build of " + parts[FOREIGN_TOOLCHAIN[rel]]["purl"].split("/")[2].split("@")[0]
                inner[-1]["description"] += (f"; in {rel}, linked by {builder} with that build's toolchain: the"
                                             " version and package named are this machine's, not that build's")
                inner[-1]["properties"].append({"name": "brixel:linked-by", "value": f"{builder}, with its toolchain"})
            if rel in LUCENT_IN and key == "mingw-w64-runtime":
                inner[-1]["licenses"] = [{"expression": inner[-1]["licenses"][0]["expression"] + " AND " + LUCENT}]
            if key == "gnu-regex" and sources:
                inner[-1]["externalReferences"] = [{"type": "source-distribution", "url": url} for url in sources]
        if inner:
            entry["components"] = inner
        components.append(entry)
        if rel in pe:
            needs = []
            for module in sorted(pe[rel]["imports"]):
                if module in shipped:
                    needs.append(shipped[module])
                else:
                    platform.setdefault(module, set()).add(rel)
                    needs.append(f"dll:{module}")
            dependencies.append({"ref": f"file:{rel}", "dependsOn": needs})
    for module in sorted(platform):
        host = module in HOST_PLATFORM
        entry = {"type": "library", "bom-ref": f"dll:{module}", "name": module, "scope": "required",
                 "description": ("The host application's platform, present where the host runs; not shipped"
                                 if host else "Part of Windows; not shipped")}
        if not host:
            entry["supplier"] = {"name": "Microsoft Corporation"}
        entry["properties"] = [{"name": "brixel:provided-by", "value": "host-application" if host else "windows"},
                               {"name": "brixel:imported-by", "value": " ".join(sorted(platform[module]))}]
        components.append(entry)
        dependencies.append({"ref": f"dll:{module}", "dependsOn": []})
    dependencies.insert(0, {"ref": "brixel", "dependsOn": [f"file:{rel}" for rel in sorted(pe)]})

    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": "",
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "tools": {"components": [{"type": "application", "name": "sbom.py",
                                      "description": "scripts/dist/sbom.py of this project"}]},
            "component": {"type": "library", "bom-ref": "brixel", "name": "brixel", "version": version,
                          "description": "brixel.dll, its SDK files and the launcher updateprep.exe, for 32-bit Windows"},
        },
        "components": components,
        "dependencies": dependencies,
    }
    # The serial number names this content: a hash of the bill without it, as a version-5 UUID.
    digest = hashlib.sha256(serialise(bom)).digest()
    bom["serialNumber"] = "urn:uuid:" + str(uuid.UUID(bytes=digest[:16], version=5))
    return own, serialise(bom)


def serialise(bom):
    return (json.dumps(bom, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def main():
    if len(sys.argv) != 3:
        print("usage: sbom.py BUILD_DIR DEST", file=sys.stderr)
        return 2
    build, dest = sys.argv[1], sys.argv[2]
    try:
        own, data = build_sbom(build, dest)
    except (SbomError, OSError, subprocess.CalledProcessError, pe_checks.PeError) as e:
        detail = e.stderr.strip() if isinstance(e, subprocess.CalledProcessError) else e
        print(f"sbom.py: {detail}", file=sys.stderr)
        return 1
    os.makedirs(os.path.join(dest, os.path.dirname(own)), exist_ok=True)
    with open(os.path.join(dest, own), "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
