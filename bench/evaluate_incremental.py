"""Incremental re-evaluation with `remember`: one input of 1,000 changes
between calls, against a full evaluation of the same equation without it.

The model is a chain of 999 links, each coupling two neighbouring inputs,
summed into one output. A changed input touches its two links' derivative
nodes, but the running sum after it: so the gradient re-evaluates a few
dozen instructions, while the value re-runs the rest of the summation chain.
Prints a Markdown table; the changed input is drawn at random each call.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import random
import time

import numpy as np

import _zuv as zuv

N = 1000


def chain():
    xs = [zuv.var(f"x{i:04d}") for i in range(N)]
    total = 0.0
    for a, b in zip(xs, xs[1:]):
        d = b - a
        total = total + zuv.sin(a) * zuv.cos(b) + zuv.exp(-d * d) + zuv.log(1.0 + a * a) * zuv.atan(b)
    return total


def best(f, number=1000, repeat=7):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            f()
        times.append((time.perf_counter() - start) / number)
    return min(times) * 1e6


def main():
    full, remembered = zuv.equation(chain), zuv.equation(chain, remember=True)
    x = np.random.default_rng(0).uniform(-1.0, 1.0, N)
    rng = random.Random(0)
    print(f"| want | full evaluation µs | remember, same point µs | remember, 1 of {N} changed µs | speed-up |")
    print("|---|---:|---:|---:|---:|")
    for name in ("gradient", "__call__", "jacobian"):
        plain, cached = getattr(full, name), getattr(remembered, name)
        cached(x)

        def change():
            x[rng.randrange(N)] = rng.uniform(-1.0, 1.0)

        change_cost = best(change)
        t_full = best(lambda: plain(x))
        t_hit = best(lambda: cached(x))
        t_changed = best(lambda: (change(), cached(x))) - change_cost
        print(f"| {name} | {t_full:.1f} | {t_hit:.2f} | {t_changed:.2f} | {t_full / t_changed:.1f}x |")


if __name__ == "__main__":
    main()
