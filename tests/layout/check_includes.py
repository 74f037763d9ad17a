#!/usr/bin/env python3
"""The layers of the program's sources, checked by their #include lines:

    main -> app -> commands/<group> -> cli (the frame) -> service packages -> lib

- src/lib (the general layers, src/lib/shell with them) includes only src/lib.
- A service package (any other folder of src/) includes services and lib: never the
  frame, a command group or app.
- The frame includes services and lib: never a group or app.
- A command group includes the frame, services, lib and its own files: never another
  group's.
- Test files (*_test.cpp, *testutil.h) may also include app/root.h, to test against the
  whole tree, and the frame's headers, to check how the frame treats what a service
  returns (an error's exit code, its envelope); no group's files.

The frame holds only what every command is written in. Each of its files is listed in
FRAME_FILES with what it is; a file in src/cli that is not listed is refused, so a
feature's logic goes to its service (or to the one group that uses it) instead. Prints
each offending line; exit 1 when there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# The frame's files by stem (the .h, the .cpp and the _test.cpp share it), and what each
# is of the frame.
FRAME_FILES = {
    "completion_cmd": "completion scripts",
    "errors": "classification, exit codes and the JSON envelope of errors",
    "render_error": "rendering of the final error",
    "events": "output events (NDJSON)",
    "explain_topics": "help: the explain primers",
    "help": "help pages",
    "help_json": "the command map",
    "help_overrides": "help: per-command texts",
    "help_testutil": "help: test helpers",
    "options": "root options and output formats",
    "prerun": "pre-run, settings access and the teardown",
    "progress": "progress lines",
    "suggest": "suggestions (did you mean)",
    "traits": "command traits",
    "tui_glue": "the root's handler and the interface's opener",
    "tui_jumps": "the interface's jump table",
    "tui_runner": "the interface's runner of commands",
}


def layer(path):
    """The layer a source path (relative to src/) belongs to."""
    parts = path.split("/")
    if parts[0] == "commands" and len(parts) > 2:
        return ("group", parts[1])
    if parts[0] in ("app", "cli", "lib"):
        return (parts[0], None)
    if len(parts) == 1:
        return ("main", None)
    return ("service", parts[0])


def allowed(src, inc, is_test):
    kind, group = layer(src)
    ikind, igroup = layer(inc)
    if is_test and (inc == "app/root.h" or ikind == "cli") and kind != "lib":
        return True
    if kind == "main":
        return True
    if kind == "app":
        return ikind != "main"
    if kind == "group":
        return ikind in ("cli", "service", "lib") or (ikind == "group" and igroup == group)
    if kind == "cli":
        return ikind in ("cli", "service", "lib")
    if kind == "service":
        return ikind in ("service", "lib")
    return ikind == "lib"


def frame_stem(name):
    stem = re.sub(r"\.(cpp|h)$", "", name)
    return re.sub(r"_test$", "", stem)


def main():
    src_root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "src")
    src_root = os.path.abspath(src_root)
    bad = 0
    for dirpath, _, files in os.walk(src_root):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, src_root)
            if rel.startswith("deps/"):
                continue
            if os.path.dirname(rel) == "cli" and frame_stem(name) not in FRAME_FILES:
                print(f"src/{rel}: not a frame file; a feature's logic goes to its service package "
                      f"(or into the one command group that uses it)")
                bad += 1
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
    print(f"{bad} problem(s) across the layers")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
