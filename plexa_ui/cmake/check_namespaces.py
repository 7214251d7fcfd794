#!/usr/bin/env python3
"""Fails when a source file declares in a namespace its folder does not name.

usage: check_namespaces.py [--stamp FILE] TREE...
TREE is ROOT=NAMESPACE: the files under ROOT (.hpp, .cpp, .h) belong to NAMESPACE plus their folders,
so ROOT/a/b/c.hpp declares in NAMESPACE::a::b (its folder's module) or a module nested in it, like
NAMESPACE::a::b::c or NAMESPACE::a::b::c::detail. Only named namespaces that hold declarations of their own
are judged, and only those starting with NAMESPACE: using-declarations and forward declarations name
things declared elsewhere, and an anonymous namespace is part of the one around it. A file with no such namespace
(main.cpp, macro-only headers) passes.
"""
import os
import re
import sys

SUFFIXES = (".hpp", ".cpp", ".h")
TOKEN = re.compile(r"[A-Za-z_][A-Za-z_0-9]*|::|\S")
RAW_OPEN = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')
# Text that starts nothing: the rest of a word (no literal begins inside one) or a run of other characters.
PLAIN = re.compile(r"\w+|[^\w\n\"'/]+")


def strip(text):
    """The text with comments, string and character literals and preprocessor lines blanked out."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A directive runs to the end of the line, continued by a trailing backslash.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    i += 1
                i += 1
            continue
        line_start = False
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        elif (m := RAW_OPEN.match(text, i)) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m.group(1) + '"', m.end())
            i = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""')
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            # A quote after a digit or letter is a digit separator (1'000) or a literal prefix (u8'a').
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
        else:
            m = PLAIN.match(text, i)
            end = m.end() if m else i + 1
            out.append(text[i:end])
            i = end
    return "".join(out)


def namespaces(text):
    """The named namespaces of a file that hold declarations directly, as (qualified name, line)."""
    clean = strip(text)
    tokens = []
    line, at = 1, 0
    for m in TOKEN.finditer(clean):
        line += clean.count("\n", at, m.start())
        at = m.start()
        tokens.append((m.group(), line))
    # Each open brace is a scope: the qualified name of a namespace (an anonymous one keeps its parent's),
    # or None for any other block.
    stack = []
    holding = {}
    i = 0
    while i < len(tokens):
        tok, line = tokens[i]
        at_namespace_scope = bool(stack) and stack[-1] is not None
        if tok == "namespace":
            j = i + 1
            parts = []
            while j < len(tokens) and (tokens[j][0] == "::" or re.match(r"\w", tokens[j][0])):
                if tokens[j][0] not in ("::", "inline"):
                    parts.append(tokens[j][0])
                j += 1
            if j < len(tokens) and tokens[j][0] == "{":
                parent = next((s for s in reversed(stack) if s is not None), ())
                stack.append(parent + tuple(parts))
                i = j + 1
                continue
            if at_namespace_scope and j < len(tokens) and tokens[j][0] == "=":
                # An alias (namespace x = y;) only shortens names; it declares nothing.
                i = skip_statement(tokens, j)
                continue
        if tok == "using" and at_namespace_scope:
            # `using namespace` and using-declarations re-export names declared elsewhere; an alias
            # declaration (using T = …;) declares a type of this namespace.
            end = skip_statement(tokens, i)
            if not any(t == "=" for t, _ in tokens[i:end]):
                i = end
                continue
        if tok in ("class", "struct", "union", "enum") and at_namespace_scope:
            # A forward declaration names a type declared elsewhere.
            end = skip_statement(tokens, i)
            if all(re.match(r"\w", t) or t in ("::", ":") for t, _ in tokens[i + 1:end - 1]):
                i = end
                continue
        if tok == "{":
            mark(stack, holding, line)
            stack.append(None)
        elif tok == "}":
            if stack:
                stack.pop()
        else:
            mark(stack, holding, line)
        i += 1
    return sorted(holding.items(), key=lambda kv: kv[1])


def skip_statement(tokens, i):
    """The index after the semicolon that ends the statement at tokens[i]."""
    while i < len(tokens) and tokens[i][0] != ";":
        i += 1
    return i + 1


def mark(stack, holding, line):
    if stack and stack[-1]:
        holding.setdefault("::".join(stack[-1]), line)


def folder_module(rel, prefix):
    return "::".join([prefix] + [p for p in os.path.dirname(rel).split("/") if p])


def check_file(path, rel, prefix):
    """The folder's module and the file's namespaces that lie outside it, as (name, line)."""
    with open(path, encoding="utf-8", errors="replace") as fh:
        found = namespaces(fh.read())
    base = folder_module(rel, prefix)
    wrong = [(name, line) for name, line in found
             if (name == prefix or name.startswith(prefix + "::")) and not (name == base or name.startswith(base + "::"))]
    return base, wrong


def main(argv):
    stamp = None
    if argv[:1] == ["--stamp"]:
        stamp, argv = argv[1], argv[2:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    errors = []
    for tree in argv:
        root, _, prefix = tree.partition("=")
        for dirpath, dirs, files in os.walk(root):
            dirs.sort()
            for f in sorted(files):
                if not f.endswith(SUFFIXES):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                base, wrong = check_file(path, rel, prefix)
                for name, line in wrong:
                    errors.append(f"{path}:{line}: declares in {name}, outside {base} of its folder")
    if errors:
        print("namespaces that do not follow their folder:", file=sys.stderr)
        for e in errors:
            print("  " + e, file=sys.stderr)
        return 1
    if stamp:
        with open(stamp, "w", encoding="utf-8") as fh:
            fh.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
