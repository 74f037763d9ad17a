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

The program's own styles are values that outside text cannot forge: every style
sequence (SGR, "ESC [ ... m") is made by lib::Sgr (lib/style_key.cpp) and carries the
process's key, and the boundaries keep only keyed sequences. A literal style sequence
anywhere else ("\x1b[1m", "\033[0m", "\x1b[" + params + "m") would be removed at the
boundary, or, written past it, would be a second way to make styles: it is refused too,
in every file but STYLE_ALLOWED and the tests.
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


# path under src/ -> (lines with a literal style sequence, why)
STYLE_ALLOWED = {
    "lib/style_key.cpp": (0, "the one function that makes style sequences (it writes them piece by piece)"),
    "termui/renderer.cpp": (2, "the bare reset the renderer writes after a line it has cleaned and unkeyed, and its test"),
}

_ESC = r"(?:\\x1[bB]|\\033|\\e|\\u001[bB])"
# A whole style sequence inside one literal: "\x1b[1;31m", "\x1b[{}m", "\033[0m".
SGR_WHOLE = re.compile(_ESC + r"\[[0-9;:{}]*m")
# A literal that opens one ("\x1b[", "\x1b[38;2;") ...
SGR_OPEN = re.compile(_ESC + r"\[[0-9;:{}]*$")
# ... and a later literal on the line that closes it ("m", 'm', ";1m").
SGR_CLOSE = re.compile(r"^[0-9;:{}]*m")
LITERAL = re.compile(r'"((?:\\.|[^"\\])*)"|\'((?:\\.|[^\'\\])*)\'')


def style_literal(line):
    """True when the line's code (not its comment) writes a style sequence."""
    literals = []
    pos = 0
    for m in LITERAL.finditer(line):
        if line.find("//", pos, m.start()) >= 0:
            break  # the rest of the line is a comment
        literals.append(m.group(1) if m.group(1) is not None else m.group(2))
        pos = m.end()
    for i, lit in enumerate(literals):
        if SGR_WHOLE.search(lit):
            return True
        if SGR_OPEN.search(lit) and any(SGR_CLOSE.match(later) for later in literals[i + 1:]):
            return True
    return False


def is_test(rel):
    base = os.path.basename(rel)
    return base.endswith("_test.cpp") or base.endswith("testutil.h") or "/testing/" in "/" + rel


def checked(rel):
    if rel.startswith(OUTPUT_LAYER) or is_test(rel):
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


def over_budget(rel, hits, allowed_table, what, fix, failures):
    """Adds each hit and a summary to failures when the file holds more than it may."""
    allowed, _ = allowed_table.get(rel, (0, ""))
    if len(hits) <= allowed:
        return
    for n, l in hits:
        failures.append(f"src/{rel}:{n}: {l}")
    failures.append(f"src/{rel}: {len(hits)} {what}, {allowed} allowed; {fix}")


def main(src):
    failures = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            if not rel.endswith((".cpp", ".h")) or is_test(rel):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            styles = [(i + 1, l.strip()) for i, l in enumerate(text.splitlines()) if style_literal(l)]
            over_budget(rel, styles, STYLE_ALLOWED, "literal style sequences",
                        "make styles with lib::Sgr (lib/style_key.h), whose key the output boundaries keep", failures)
            if not checked(rel):
                continue
            hits = [(i + 1, l.strip()) for i, l in enumerate(code_lines(text)) if RAW.search(l)]
            over_budget(rel, hits, ALLOWED, "raw writes to standard output or error",
                        "write through lib::Stdout()/lib::Stderr() or the ui writer, which clean the text", failures)
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "src")))
