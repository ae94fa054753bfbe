#!/usr/bin/python3
"""Checks a staging's bill of materials: check-sbom.py SCHEMA_DIR DEST.

SCHEMA_DIR holds CycloneDX's published JSON schemas (bom-1.6 and the spdx and jsf schemas it
refers to, as the @cyclonedx/cyclonedx-library package ships them). The bill must validate
against bom-1.6 with Debian's jsonschema; every file in DEST but the marker, SHA256SUMS and the
bill is listed once with its SHA-256, and nothing else is; every reference names a component.
Prints what is wrong and exits 1.
"""
import glob
import hashlib
import json
import os
import sys

import jsonschema

SKIPPED = (".brixel-dist", "SHA256SUMS")
BASE = "http://cyclonedx.org/schema/"


def no_fetch(uri):
    raise jsonschema.exceptions.RefResolutionError(f"{uri} is not among the schemas given")


def schema_errors(schema_dir, bom):
    store = {}
    for path in glob.glob(os.path.join(schema_dir, "*.schema.json")):
        with open(path, encoding="utf-8") as f:
            schema = json.load(f)
        store[BASE + os.path.basename(path)] = schema
        store[schema.get("$id", BASE + os.path.basename(path))] = schema
    main = store.get(BASE + "bom-1.6.SNAPSHOT.schema.json")
    if main is None:
        return [f"no bom-1.6 schema in {schema_dir}"]
    resolver = jsonschema.RefResolver(BASE + "bom-1.6.SNAPSHOT.schema.json", main, store=store,
                                      handlers={"http": no_fetch, "https": no_fetch})
    validator = jsonschema.Draft7Validator(main, resolver=resolver,
                                           format_checker=jsonschema.draft7_format_checker)
    return [f"schema: {'/'.join(map(str, e.absolute_path))}: {e.message[:300]}"
            for e in validator.iter_errors(bom)]


def staged(dest, own):
    found = []
    for root, _, names in os.walk(dest):
        for name in names:
            rel = os.path.relpath(os.path.join(root, name), dest).replace(os.sep, "/")
            if rel not in SKIPPED and rel != own:
                found.append(rel)
    return sorted(found)


def walk(components):
    for c in components:
        yield c
        yield from walk(c.get("components", []))


def content_errors(dest, own, bom):
    errors = []
    listed = {}
    for c in bom.get("components", []):
        if c.get("type") in ("file", "library", "application") and c.get("bom-ref", "").startswith("file:"):
            if c["name"] in listed:
                errors.append(f"{c['name']} is listed twice")
            listed[c["name"]] = c
    files = staged(dest, own)
    for rel in files:
        if rel not in listed:
            errors.append(f"{rel} is in the staging but not in the bill")
            continue
        with open(os.path.join(dest, rel), "rb") as f:
            actual = hashlib.sha256(f.read()).hexdigest()
        hashes = [h["content"] for h in listed[rel].get("hashes", []) if h.get("alg") == "SHA-256"]
        if hashes != [actual]:
            errors.append(f"{rel}: SHA-256 {hashes} in the bill, {actual} on disk")
    for rel in sorted(set(listed) - set(files)):
        errors.append(f"{rel} is in the bill but not in the staging")
    refs = {c["bom-ref"] for c in walk(bom.get("components", [])) if "bom-ref" in c}
    refs.add(bom.get("metadata", {}).get("component", {}).get("bom-ref"))
    for d in bom.get("dependencies", []):
        for ref in [d["ref"], *d.get("dependsOn", [])]:
            if ref not in refs:
                errors.append(f"dependency names {ref}, which no component is")
    return errors


def main():
    if len(sys.argv) != 3:
        print("usage: check-sbom.py SCHEMA_DIR DEST", file=sys.stderr)
        return 2
    schema_dir, dest = sys.argv[1], sys.argv[2]
    bills = glob.glob(os.path.join(dest, "sbom", "*.cdx.json"))
    if len(bills) != 1:
        print(f"check-sbom: {len(bills)} bills under {dest}/sbom, not one", file=sys.stderr)
        return 1
    own = os.path.relpath(bills[0], dest)
    with open(bills[0], encoding="utf-8") as f:
        bom = json.load(f)
    errors = schema_errors(schema_dir, bom) + content_errors(dest, own, bom)
    for e in errors:
        print(f"check-sbom: {own}: {e}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
