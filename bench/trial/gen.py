#!/usr/bin/env python3
"""Inputs of bench/trial, made from a fixed seed.
  gen.py reports DIR N     N testers' report files of 10 days each (every tester counts)
  gen.py transcripts DIR MIB  a Claude Code transcript tree of about MIB mebibytes"""
import json
import os
import random
import sys

rng = random.Random(7)


def reports(out, n):
    os.makedirs(out, exist_ok=True)
    for t in range(n):
        days = []
        for d in range(10):
            on = (d + t) % 2 == 0
            prompts = rng.randint(12, 40)
            corrective = rng.randint(0, 5 if on else 6)
            days.append({"date": "2026-03-%02d" % (d + 1), "arm": "on" if on else "sham", "rating": rng.randint(3, 6),
                         "responses": 8, "adapting": 6 if on else 0, "void": False, "added": False,
                         "prompts": prompts, "corrective": corrective, "interrupts": rng.randint(0, 1),
                         "rejected_tools": 0})
        report = {"axes": ["hrv", "stress"], "days": days, "exposure": 0.75, "reduction": 0.2, "verdict": "helped",
                  "reason": "", "guess_correct": rng.randint(3, 7), "guess_of": 10}
        with open(os.path.join(out, "t%03d.json" % t), "w") as f:
            json.dump(report, f)


PROMPTS = ["No, that's not it", "please add a test for the parser", "Actually, use tabs", "looks good, ship it",
           "wait, revert that", "why does the build fail on CI?", "rename the flag to --limit"]


def line(kind, day, i):
    ts = "2026-03-%02dT%02d:%02d:00.%03dZ" % (day, 8 + i % 10, i % 60, i % 1000)
    if kind == "prompt":
        return {"type": "user", "timestamp": ts, "sessionId": "s", "message": {"role": "user", "content": rng.choice(PROMPTS)}}
    if kind == "result":
        body = "".join(rng.choice("abcdefghij klmnop\n") for _ in range(rng.randint(2000, 12000)))
        return {"type": "user", "timestamp": ts, "message": {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "t%d" % i, "is_error": False, "content": body}]}}
    text = "".join(rng.choice("qrstuvwxyz .,\n") for _ in range(rng.randint(500, 6000)))
    return {"type": "assistant", "timestamp": ts, "message": {"role": "assistant", "content": [
        {"type": "text", "text": text}]}}


def transcripts(out, mib):
    goal = mib << 20
    written, f_no = 0, 0
    while written < goal:
        d = os.path.join(out, "project-%02d" % (f_no % 20))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "session-%04d.jsonl" % f_no), "w") as f:
            size = 0
            i = 0
            while size < (2 << 20) and written + size < goal:
                kind = rng.choices(["prompt", "result", "assistant"], [2, 3, 5])[0]
                s = json.dumps(line(kind, 2 + f_no % 10, i), separators=(",", ":")) + "\n"
                f.write(s)
                size += len(s)
                i += 1
        written += size
        f_no += 1


if sys.argv[1] == "reports":
    reports(sys.argv[2], int(sys.argv[3]))
else:
    transcripts(sys.argv[2], int(sys.argv[3]))
