#!/usr/bin/env python3
"""Fails when a file of plexa_ui/src includes a header of a layer it may not use.

usage: check_layers.py RULES SRC_ROOT STAMP
RULES has one line per layer: name <TAB> folders/files under src (;) <TAB> layers it may use (;)
<TAB> flags (no_imgui; pages=HEADER: each folder of the layer is a page, whose files include of their own layer
only HEADER at the layer's top and their page's folder). A file belongs to the layer with the longest matching
folder. An include is judged by the file it names, however it is written.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
DRAWING = ("imgui", "GLFW/", "GL/")
CLOSE = {"<": ">", '"': '"'}


def resolve(root, here, kind, inc):
    """The file of the tree an include names, as a path under root, or None for one outside it.

    Searched as the compiler does: a quoted name first beside the including file, then (both forms)
    in the tree's include folder, so "../../app/x.hpp" and <app/x.hpp> are judged like "app/x.hpp".
    """
    bases = ([here] if kind == '"' else []) + [root]
    root_real = os.path.realpath(root)
    for base in bases:
        candidate = os.path.realpath(os.path.join(base, inc))
        if not os.path.isfile(candidate):
            continue
        rel = os.path.relpath(candidate, root_real)
        if rel == os.pardir or rel.startswith(os.pardir + os.sep):
            return None
        return rel.replace(os.sep, "/")
    return None


def main():
    rules_path, root, stamp = sys.argv[1:4]
    layers = {}
    for line in open(rules_path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line:
            continue
        name, dirs, uses, flags = (line.split("\t") + [""] * 4)[:4]
        layers[name] = (
            [d for d in dirs.split(";") if d],
            set(u for u in uses.split(";") if u),
            set(f for f in flags.split(";") if f),
        )

    def layer_of(rel):
        best, best_len = None, -1
        for name, (dirs, _, _) in layers.items():
            for d in dirs:
                if (rel == d or rel.startswith(d + "/")) and len(d) > best_len:
                    best, best_len = name, len(d)
        return best

    def page_of(rel, name):
        """The layer folder and page a file of layer `name` lies in, or None for one at the layer's top."""
        for d in layers[name][0]:
            rest = rel[len(d) + 1:] if rel.startswith(d + "/") else None
            if rest and "/" in rest:
                return d, rest.split("/")[0]
        return None

    def pages_header(flags):
        return next((f[len("pages="):] for f in flags if f.startswith("pages=")), None)

    errors = []
    for dirpath, _, files in os.walk(root):
        for f in sorted(files):
            if not f.endswith((".hpp", ".cpp", ".h")):
                continue
            path = os.path.join(dirpath, f)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            mine = layer_of(rel)
            if mine is None:
                errors.append(f"src/{rel}: belongs to no layer; add its folder to a layer in plexa_ui/CMakeLists.txt")
                continue
            _, uses, flags = layers[mine]
            with open(path, encoding="utf-8", errors="replace") as fh:
                for n, text in enumerate(fh, 1):
                    m = INCLUDE.match(text)
                    if not m:
                        continue
                    kind, inc = m.groups()
                    target = resolve(root, os.path.dirname(path), kind, inc)
                    if target is None:
                        if "no_imgui" in flags and inc.startswith(DRAWING):
                            errors.append(f"src/{rel}:{n}: layer {mine} never draws, yet includes {kind}{inc}{CLOSE[kind]}")
                        continue
                    theirs = layer_of(target)
                    named = target if target == inc else f"{inc} ({target})"
                    shared = pages_header(flags)
                    if theirs == mine and shared and (page := page_of(rel, mine)):
                        top, name = page
                        if page_of(target, mine) != page and target != f"{top}/{shared}":
                            errors.append(f"src/{rel}:{n}: page {top}/{name} includes {named}; a page includes "
                                          f"only {top}/{shared} and its own folder")
                        continue
                    if theirs is None or theirs == mine or theirs in uses:
                        continue
                    allowed = ", ".join(sorted(uses)) or "nothing else"
                    errors.append(f"src/{rel}:{n}: layer {mine} includes {named} of layer {theirs}; "
                                  f"{mine} may use {allowed}")
    if errors:
        print("plexa_ui layering violated:", file=sys.stderr)
        for e in errors:
            print("  " + e, file=sys.stderr)
        return 1
    with open(stamp, "w", encoding="utf-8") as fh:
        fh.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
