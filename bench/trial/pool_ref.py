#!/usr/bin/env python3
"""The randomisation p-value of `tessarin vaela trial pool`, written again from its
description: the same generator (64-bit Mersenne Twister, seed 20261024), the same
uniform Fisher-Yates by rejection, the same friction difference. It reads report files
whose testers all count and prints p with 17 significant digits, so that the two
programs can be compared to the last bit as well as timed side by side."""
import json
import sys

M = (1 << 64) - 1


class MT64:
    def __init__(self, seed):
        mt = [0] * 312
        mt[0] = seed & M
        for i in range(1, 312):
            mt[i] = (6364136223846793005 * (mt[i - 1] ^ (mt[i - 1] >> 62)) + i) & M
        self.mt, self.i = mt, 312

    def next(self):
        if self.i >= 312:
            mt = self.mt
            for k in range(312):
                x = (mt[k] & 0xFFFFFFFF80000000) | (mt[(k + 1) % 312] & 0x7FFFFFFF)
                xa = x >> 1
                if x & 1:
                    xa ^= 0xB5026F5AA96619E9
                mt[k] = mt[(k + 156) % 312] ^ xa
            self.i = 0
        y = self.mt[self.i]
        self.i += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y & M


def below(g, n):
    threshold = ((1 << 64) - n) % n
    while True:
        r = g.next()
        if r >= threshold:
            return r % n


def diff(testers, labels):
    total = 0.0
    for days, lab in zip(testers, labels):
        p_on = f_on = p_sham = f_sham = 0
        for (prompts, friction), on in zip(days, lab):
            if on:
                p_on += prompts
                f_on += friction
            else:
                p_sham += prompts
                f_sham += friction
        if p_on > 0 and p_sham > 0:
            total += (f_sham * 100) / p_sham - (f_on * 100) / p_on
    return total / len(testers)


def main(paths):
    testers, labels = [], []
    for path in sorted(paths, key=lambda p: p.rsplit("/", 1)[-1].rsplit(".", 1)[0].encode()):
        report = json.load(open(path))
        days = [d for d in report["days"] if not d["void"]]
        testers.append([(d["prompts"], d["corrective"] + d["interrupts"] + d["rejected_tools"]) for d in days])
        labels.append([d["arm"] == "on" for d in days])
    observed = diff(testers, labels)
    g = MT64(20261024)
    count = 0
    for _ in range(20000):
        for lab in labels:
            for i in range(len(lab), 1, -1):
                j = below(g, i)
                lab[i - 1], lab[j] = lab[j], lab[i - 1]
        if diff(testers, labels) >= observed - 0.000000001:
            count += 1
    print("%.17g" % ((count + 1) / 20001))


main(sys.argv[1:])
