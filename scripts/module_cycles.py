#!/usr/bin/env python3
"""Fails when the modules of src/ include each other in a circle.

A module is a flat module of src/ (`name.h`, `name.cpp` and any `name_<job>.cpp` beside it),
one file of src/lib/, or the whole of src/mic/ or src/text_extract/. Prints each cycle found.
`--allow a,b` lets a cycle of exactly those modules pass while it is being taken apart.
"""
import argparse
import os
import sys

from include_check import INCLUDE, resolve


def module_of(rel, flat):
    """The module a path under src/ belongs to, or None for files outside the modules."""
    parts = rel.split("/")
    if parts[0] in ("mic", "text_extract"):
        return parts[0]
    stem = os.path.splitext(parts[-1])[0]
    if parts[0] == "lib" and len(parts) == 2:
        return "lib/" + stem
    if len(parts) != 1:
        return None
    best = stem
    for name in flat:
        if stem.startswith(name + "_") and len(name) < len(best):
            best = name
    return best


def graph(src):
    src = os.path.realpath(src)
    project = os.path.dirname(src)
    files = []
    for dirpath, _, names in os.walk(src):
        for n in names:
            if n.endswith((".h", ".cpp")):
                files.append(os.path.relpath(os.path.join(dirpath, n), src))
    flat = {os.path.splitext(f)[0] for f in files if "/" not in f and f.endswith(".h")}
    edges = {}
    for f in files:
        mod = module_of(f, flat)
        if mod is None:
            continue
        edges.setdefault(mod, set())
        with open(os.path.join(src, f), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for quote, inc in INCLUDE.findall(text):
            target = resolve(project, os.path.join(src, f), quote, inc)
            if target is None or not target.startswith(src + os.sep):
                continue
            other = module_of(os.path.relpath(target, src), flat)
            if other is not None and other != mod:
                edges[mod].add(other)
    return edges


def cycles(edges):
    """Strongly connected components with more than one module (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def main():
    ap = argparse.ArgumentParser(description="Fails when the modules of src/ include each other in a circle.")
    ap.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."),
                    help="the project's root (the folder holding src/)")
    ap.add_argument("--graph", action="store_true", help="also print every module's includes")
    ap.add_argument("--allow", action="append", default=[], metavar="A,B",
                    help="a cycle of exactly these modules is reported but does not fail (repeatable)")
    args = ap.parse_args()
    allowed = [frozenset(a.split(",")) for a in args.allow]
    edges = graph(os.path.join(args.root, "src"))
    failed = False
    for comp in cycles(edges):
        inner = {m: sorted(edges[m] & set(comp)) for m in comp}
        if frozenset(comp) in allowed:
            print("modules in an allowed cycle: " + ", ".join(comp))
        else:
            failed = True
            print("modules in a cycle: " + ", ".join(comp))
        for m in comp:
            print(f"  {m} -> {', '.join(inner[m])}")
    if args.graph:
        for m in sorted(edges):
            print(f"{m}: {' '.join(sorted(edges[m]))}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
