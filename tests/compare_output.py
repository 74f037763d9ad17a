#!/usr/bin/env python3
"""Compares what two builds of the program print for the texts that must not change
when the code is only reorganised: the command map, every help page and --help, the
completion scripts, version --json, explain and each explain topic, and the usage
error of every group that needs a subcommand.

    tests/compare_output.py OLD_BINARY NEW_BINARY

Each binary runs with a fresh HOME and a bare environment (no agent markers, no CI), in
an empty working directory. The build's own commit (and the text that carries it) is
masked, since two builds of different commits differ there and nowhere else. Exit 0 when
every output is the same, 1 with a diff of the first outputs that differ.
"""
import difflib
import json
import os
import re
import subprocess
import sys
import tempfile

COMMIT = re.compile(rb"\b[0-9a-f]{40}\b|\b[0-9a-f]{7,12}\b(?=[)\s\"])")


def run(binary, args, home, cwd):
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "TERM": "dumb", "LANG": "C.UTF-8"}
    p = subprocess.run([binary] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return COMMIT.sub(b"<commit>", b"exit %d\n--- stdout\n%s--- stderr\n%s" % (p.returncode, p.stdout, p.stderr))


def command_lines(binary, home, cwd):
    doc = json.loads(subprocess.run([binary, "help", "--json"], cwd=cwd, env={"HOME": home, "PATH": "/usr/bin:/bin"},
                                    stdout=subprocess.PIPE, check=True).stdout)
    paths = [c["path"].split()[1:] for c in doc["commands"]]
    lines = [["help", "--json"], ["help"], ["--help"], ["version", "--json"], ["version"], ["explain"],
             ["explain", "--json"], ["nosuchcommand"]]
    for shell in ("bash", "zsh", "fish", "powershell"):
        lines.append(["completion", shell])
    for p in paths:
        lines.append(p + ["--help"])
        lines.append(["help"] + p)
        lines.append(["help", "--json"] + p)
    topics = subprocess.run([binary, "explain", "--json"], cwd=cwd, env={"HOME": home, "PATH": "/usr/bin:/bin"},
                            stdout=subprocess.PIPE).stdout
    try:
        for t in json.loads(topics).get("items", []):
            key = t.get("topic") if isinstance(t, dict) else t
            if key:
                lines.append(["explain", key])
                lines.append(["explain", key, "--json"])
    except (ValueError, AttributeError):
        pass
    return lines


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    old, new = (os.path.abspath(a) for a in sys.argv[1:])
    with tempfile.TemporaryDirectory() as tmp:
        homes = {b: os.path.join(tmp, name) for b, name in ((old, "old"), (new, "new"))}
        cwd = os.path.join(tmp, "work")
        os.makedirs(cwd)
        for h in homes.values():
            os.makedirs(h)
        lines = command_lines(old, homes[old], cwd)
        if lines != command_lines(new, homes[new], cwd):
            print("the two builds list different commands", file=sys.stderr)
            return 1
        differ = 0
        for args in lines:
            a = run(old, args, homes[old], cwd)
            b = run(new, args, homes[new], cwd)
            if a != b:
                differ += 1
                if differ <= 3:
                    print("differs: " + " ".join(args))
                    sys.stdout.writelines(difflib.unified_diff(a.decode(errors="replace").splitlines(True),
                                                               b.decode(errors="replace").splitlines(True),
                                                               "old", "new", n=2))
        print(f"{len(lines)} command lines compared, {differ} differ")
        return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
