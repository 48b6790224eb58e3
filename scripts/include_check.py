#!/usr/bin/env python3
"""Fails when a library's source includes a header of a library it does not link.

Every target shares the project's root as include folder, so the compiler accepts any
header; this check holds the layers instead. The manifest (written by the build, see
wux_library in cmake/wux.cmake) is JSON:

    {"root": "/abs/project",
     "scan": ["base", "src", ...],          # folders whose every .h/.cpp belongs to a unit
     "units": [{"name": "wux_base", "sources": ["/abs/project/base/log.cpp", ...],
                "links": ["..."]}, ...]}

A unit may include its own files, those of the units it links (transitively) and system
headers. An include of a project file that no unit lists is an error too, and so is a file of
a scanned folder that no unit lists. Usage: include_check.py MANIFEST [--stamp FILE].
"""
import json
import os
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^">]+)[">]', re.M)
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")


def load(path):
    with open(path, encoding="utf-8") as fh:
        m = json.load(fh)
    root = os.path.realpath(m["root"])
    units = {}
    for u in m["units"]:
        srcs = [os.path.realpath(s if os.path.isabs(s) else os.path.join(root, s)) for s in u["sources"]]
        units[u["name"]] = {"sources": srcs, "links": list(u.get("links", []))}
    return root, m.get("scan", []), units


def closure(units, name):
    """The unit and every unit it links, directly or through others."""
    seen, todo = set(), [name]
    while todo:
        n = todo.pop()
        if n in seen or n not in units:
            continue
        seen.add(n)
        todo.extend(units[n]["links"])
    return seen


def resolve(root, including, quote, inc):
    """The project file an include names, or None for a system header."""
    candidates = [os.path.join(root, inc)]
    if quote == '"':
        candidates.insert(0, os.path.join(os.path.dirname(including), inc))
    for c in candidates:
        c = os.path.realpath(c)
        if c.startswith(root + os.sep) and os.path.isfile(c):
            return c
    return None


def check(root, scan, units):
    owners = {}
    for name, u in units.items():
        for s in u["sources"]:
            owners.setdefault(s, set()).add(name)
    rel = lambda p: os.path.relpath(p, root)
    errors = []
    for name in sorted(units):
        allowed = closure(units, name)
        for src in units[name]["sources"]:
            if not os.path.isfile(src):
                errors.append(f"{rel(src)}: listed in {name} but missing")
                continue
            with open(src, encoding="utf-8", errors="replace") as fh:
                text = fh.read()
            for m in INCLUDE.finditer(text):
                target = resolve(root, src, m.group(1), m.group(2))
                if target is None:
                    continue
                line = text.count("\n", 0, m.start()) + 1
                own = owners.get(target)
                if not own:
                    errors.append(f"{rel(src)}:{line}: includes {rel(target)}, which no library lists")
                elif not own & allowed:
                    errors.append(f"{rel(src)}:{line}: includes {rel(target)} of {', '.join(sorted(own))}, "
                                  f"which {name} does not link")
    for folder in scan:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for n in sorted(names):
                p = os.path.realpath(os.path.join(dirpath, n))
                if n.endswith(SOURCE_SUFFIXES) and p not in owners:
                    errors.append(f"{rel(p)}: in no library")
    return errors


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--stamp"):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    errors = check(*load(argv[1]))
    for e in errors:
        print(f"include check: {e}", file=sys.stderr)
    if errors:
        return 1
    if len(argv) == 4:
        with open(argv[3], "w", encoding="utf-8") as fh:
            fh.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
