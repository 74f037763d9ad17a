#!/usr/bin/env python3
"""The layers of the program's sources, checked by their #include lines:

    main -> app -> commands/<group> -> cli (the frame) -> service packages -> lib

A command group includes no other group's files, the frame includes no group (nor the
tree's assembly in app), and no package below the frame includes the frame, a group or
app. Test files (*_test.cpp, *testutil.h) may include app/root.h, to test against the
whole tree. Prints each offending line; exit 1 when there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer(path):
    """The layer a source path (relative to src/) belongs to."""
    parts = path.split("/")
    if parts[0] == "commands" and len(parts) > 2:
        return ("group", parts[1])
    if parts[0] in ("app", "cli"):
        return (parts[0], None)
    if len(parts) == 1:
        return ("main", None)
    return ("service", parts[0])


def allowed(src, inc, is_test):
    kind, group = layer(src)
    ikind, igroup = layer(inc)
    if is_test and inc == "app/root.h":
        return True
    if kind == "main":
        return True
    if kind == "app":
        return ikind != "main"
    if kind == "group":
        return ikind in ("cli", "service") or (ikind == "group" and igroup == group)
    if kind == "cli":
        return ikind in ("cli", "service")
    return ikind == "service"


def main():
    src_root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "src")
    src_root = os.path.abspath(src_root)
    bad = 0
    for dirpath, _, files in os.walk(src_root):
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, src_root)
            if rel.startswith("deps/"):
                continue
            is_test = name.endswith("_test.cpp") or name.endswith("testutil.h")
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                inc = m.group(1)
                if not os.path.exists(os.path.join(src_root, inc)):
                    continue  # a generated or local header
                if not allowed(rel, inc, is_test):
                    line = text.count("\n", 0, m.start()) + 1
                    print(f"src/{rel}:{line}: includes {inc}")
                    bad += 1
    print(f"{bad} include(s) across the layers")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
