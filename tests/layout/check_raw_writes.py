#!/usr/bin/env python3
"""Writes that reach standard output or standard error past the output layer.

Text the program shows passes through the output layer, which cleans it on its way out:
lib::Stdout() and lib::Stderr() (lib/writer.cpp with lib/plaintext.h), the ui writer,
documents, tables and progress (src/ui), and the terminal runtime (src/termui). Nothing
else writes to the two streams by another road: not ::write on their descriptors, not
stdio, not a writer's Exact() side (meant for JSON documents, protocol messages and the
program's own terminal controls).

The places that do so today, for one of those reasons, are listed in ALLOWED with how
many such writes each holds and why; a new one is refused, and so is a listed file that
gains one. Test files (*_test.cpp, *testutil.h, testing/ folders) are not checked.
Prints each offending line; exit 1 when there is one.
"""
import os
import re
import sys

# The output layer itself.
OUTPUT_LAYER = ("ui/", "termui/", "lib/writer.cpp", "lib/writer.h", "lib/plaintext.cpp", "lib/plaintext.h")

RAW = re.compile(
    r"\.Exact\(\)"
    r"|::write\(\s*(STDOUT_FILENO|STDERR_FILENO|1|2)\b"
    r"|\b\w*[Ww]rite\w*\(\s*(STDOUT_FILENO|STDERR_FILENO)\b"
    r"|\bdprintf\(\s*(1|2|STDOUT_FILENO|STDERR_FILENO)\b"
    r"|\bf(write|puts|putc|printf)\s*\(.*\b(stdout|stderr)\b"
    r"|(?<![\w:.])(std::)?(printf|puts|putchar)\s*\("
    r"|\bstd::(cout|cerr|clog)\b"
    r"|\bfmt::(v\d+::)?print\s*\("
    r"|\bFdWriter\s*\w*\s*[({]\s*(STDOUT_FILENO|STDERR_FILENO|1|2)\s*[)}]"
)

# path under src/ -> (writes, why)
ALLOWED = {
    "app/root.cpp": (1, "the one line written from the signal-safe path of the self check"),
    "brand/picture.cpp": (1, "a broken built-in asset, before any writer exists"),
    "theme/theme.cpp": (1, "a missing built-in palette, before any writer exists"),
    "commands/guard/guard_hook.cpp": (2, "the hook's JSON answer to the agent, and the watchdog's late answer"),
    "commands/velmora/velmora_facts.cpp": (1, "the facts hook's JSON answer to the agent"),
    "commands/vaela/vaela_cmd.cpp": (2, "the prompt hook's JSON answer and the MCP bridge's protocol stream"),
    "commands/mcp/mcp_cmd.cpp": (1, "the MCP server's protocol stream"),
    "commands/velmora/velmora_cmd.cpp": (2, "the headers helper's JSON for the agent, and its warning"),
    "commands/mock/mock_record.cpp": (1, "the count line redrawn with a carriage return"),
    "tui/run.cpp": (1, "terminal controls (the clipboard sequence) while no program runs"),
    "tui/helpers.cpp": (1, "terminal controls (the clipboard sequence) while no program runs"),
}


def checked(rel):
    if rel.startswith(OUTPUT_LAYER):
        return False
    base = os.path.basename(rel)
    if base.endswith("_test.cpp") or base.endswith("testutil.h") or "/testing/" in "/" + rel:
        return False
    return rel.endswith((".cpp", ".h"))


def code_lines(text):
    """The lines with comments and string literals blanked, so prose never counts."""
    out = []
    for line in text.splitlines():
        line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
        line = line.split("//", 1)[0]
        out.append(line)
    return out


def main(src):
    failures = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            if not checked(rel):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = code_lines(f.read())
            hits = [(i + 1, l.strip()) for i, l in enumerate(lines) if RAW.search(l)]
            if not hits:
                continue
            allowed, _ = ALLOWED.get(rel, (0, ""))
            if len(hits) > allowed:
                for n, l in hits:
                    failures.append(f"src/{rel}:{n}: {l}")
                failures.append(
                    f"src/{rel}: {len(hits)} raw writes to standard output or error, {allowed} allowed; "
                    "write through lib::Stdout()/lib::Stderr() or the ui writer, which clean the text")
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "src")))
