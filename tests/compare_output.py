#!/usr/bin/env python3
"""Compares what two builds of the program print for the texts that must not change
when the code is only reorganised: the command map, every help page and --help, the
completion scripts, version --json, explain and each explain topic, the usage error of
every group that needs a subcommand, and the reports read from a fixed app project (the
doctor's, `config show`, `env` and `guard rules`, as text and as JSON).

    tests/compare_output.py OLD_BINARY NEW_BINARY

Each binary runs with a fresh HOME and a bare environment (no agent markers, no CI), in
an empty working directory. The build's own commit (and the text that carries it) is
masked, since two builds of different commits differ there and nowhere else; so is each
run's home directory, and the doctor's mock port, which is probed live. Exit 0 when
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


# A small app project that every report has something to say about: project settings,
# a lock file that pins a runtime that is not installed, a Flutter app and a rules file.
PROJECT_FILES = {
    ".tessarin/config.yaml": "mock:\n  port: 18787\n  host: 127.0.0.1\nui:\n  theme: ember\n",
    ".tessarin/guard.yaml": "rules:\n  - {id: ask-main, action: git.push, where: {branch: main}, verdict: ask}\n",
    "tessarin.lock": '{"version":"2","packages":{"tessarin-core-runtime-lab":{"resolved_version":"1.4.2",'
                     '"channel":"latest","abi_version":"2"}}}',
    "pubspec.yaml": "name: app\n",
}
PROJECT_LINES = [["doctor"], ["doctor", "--json"], ["doctor", "--verbose"], ["config", "show"], ["config", "show", "--json"],
                 ["env"], ["env", "--json"], ["guard", "rules"], ["guard", "rules", "--json"]]


def make_project(root):
    for rel, text in PROJECT_FILES.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    # The repository's own guard rules are read only inside a checkout.
    subprocess.run(["git", "init", "-q", "-b", "main", root], check=True, stdout=subprocess.DEVNULL)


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
        project = os.path.join(tmp, "project")
        make_project(project)
        runs = [(args, cwd) for args in lines] + [(args, project) for args in PROJECT_LINES]
        differ = 0
        for args, where in runs:
            a = run(old, args, homes[old], where).replace(homes[old].encode(), b"<home>")
            b = run(new, args, homes[new], where).replace(homes[new].encode(), b"<home>")
            if a != b:
                differ += 1
                if differ <= 3:
                    print("differs: " + " ".join(args))
                    sys.stdout.writelines(difflib.unified_diff(a.decode(errors="replace").splitlines(True),
                                                               b.decode(errors="replace").splitlines(True),
                                                               "old", "new", n=2))
        print(f"{len(runs)} command lines compared, {differ} differ")
        return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
