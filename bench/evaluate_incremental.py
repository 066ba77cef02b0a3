"""Incremental re-evaluation with `remember`: one input of 1,000 changes
between calls, against a full evaluation of the same equation without it
(the same call on an equation made with remember=False).

Two chained models over 1,000 inputs, each summed into one output from left
to right, as a Python loop or sum() builds it:

- links: 999 links of sin, cos, exp, log and atan, each coupling two
  neighbouring inputs;
- rosenbrock: the chained Rosenbrock function, sum over i of
  (x[i+1] - x[i]**2)**2 + (1 - x[i])**2.

A changed input touches only its own links' derivative nodes, so the gradient
re-evaluates a few dozen instructions. But every partial sum after the
changed link depends on it: the value (and the value block of the Jacobian)
re-runs the rest of the summation chain, half of it on average. The table
gives each program's instruction count next to the times.

Prints two Markdown tables: every want of both models with the changed input
and its value drawn at random for each call, then the value by the position
of the changed input. The cost of changing it is measured and subtracted.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import random
import time

import numpy as np

import _zuv as zuv

N = 1000
CALLS = 2000
REPEAT = 7


def links():
    xs = [zuv.var(f"x{i:04d}") for i in range(N)]
    total = 0.0
    for a, b in zip(xs, xs[1:]):
        d = b - a
        total = total + zuv.sin(a) * zuv.cos(b) + zuv.exp(-d * d) + zuv.log(1.0 + a * a) * zuv.atan(b)
    return total


def rosenbrock():
    xs = [zuv.var(f"x{i:04d}") for i in range(N)]
    return sum((b - a * a) ** 2 + (1.0 - a) ** 2 for a, b in zip(xs, xs[1:]))


MODELS = {"links": links, "rosenbrock": rosenbrock}
WANTS = {"value": "__call__", "gradient": "gradient", "jacobian": "jacobian"}
WANT_ENUM = {"value": zuv.Want.VALUE, "gradient": zuv.Want.GRADIENT, "jacobian": zuv.Want.JACOBIAN}


def changes(seed):
    rng = random.Random(seed)
    return [(rng.randrange(N), rng.uniform(-1.0, 1.0)) for _ in range(CALLS)]


def per_call(f, x, steps):
    """Best per-call time in µs of f(x) with one input of x changed before each call."""
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        for i, v in steps:
            x[i] = v
            f(x)
        best = min(best, time.perf_counter() - start)
    return best / len(steps) * 1e6


def change_cost(x, steps):
    return per_call(lambda x: None, x, steps)


def same_point(f, x):
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        for _ in range(CALLS):
            f(x)
        best = min(best, time.perf_counter() - start)
    return best / CALLS * 1e6


def bits(result):
    parts = result if isinstance(result, tuple) else (result,)
    return [np.asarray(p, dtype=np.float64).tobytes() for p in parts]


def check(plain, cached, x, steps):
    """The remembered results equal fresh ones bit for bit along a walk."""
    for i, v in steps[:50]:
        x[i] = v
        if bits(plain(x)) != bits(cached(x)):
            raise SystemExit(f"remembered result differs from a fresh one after changing x[{i}]")


def main():
    print(f"Changing 1 of {N} inputs per call; times per call in µs, best of {REPEAT} runs of {CALLS} calls.\n")
    print("| model | want | instructions | full (remember=False) | remember, same point | remember, 1 changed | speed-up |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for model_name, model in MODELS.items():
        full, remembered = zuv.equation(model), zuv.equation(model, remember=True)
        for want_name, method in WANTS.items():
            plain, cached = getattr(full, method), getattr(remembered, method)
            x = np.random.default_rng(0).uniform(-1.0, 1.0, N)
            steps = changes(1)
            check(plain, cached, x, steps)
            cost = change_cost(x, steps)
            t_full = per_call(plain, x, steps) - cost
            t_changed = per_call(cached, x, steps) - cost
            t_hit = same_point(cached, x)
            size = full.nodes(want=WANT_ENUM[want_name])
            print(f"| {model_name} | {want_name} | {size} | {t_full:.1f} | {t_hit:.2f} | {t_changed:.2f} | "
                  f"{t_full / t_changed:.1f}x |")

    # The value's cost grows with the length of the summation chain after the
    # changed input: the first input re-runs all of it, the last almost none.
    positions = (0, N // 4, N // 2, 3 * N // 4, N - 1)
    print(f"\nValue, by the position of the one changed input (µs per call, speed-up against the full evaluation):\n")
    print("| model | full | " + " | ".join(f"x[{p}] changed" for p in positions) + " |")
    print("|---|---:|" + "---:|" * len(positions))
    for model_name, model in MODELS.items():
        full, remembered = zuv.equation(model), zuv.equation(model, remember=True)
        x = np.random.default_rng(0).uniform(-1.0, 1.0, N)
        remembered(x)
        cost = change_cost(x, changes(1))
        t_full = per_call(full, x, changes(1)) - cost
        cells = []
        for position in positions:
            steps = [(position, 0.25 if k % 2 else -0.25) for k in range(CALLS)]
            t = per_call(remembered, x, steps) - change_cost(x, steps)
            cells.append(f"{t:.2f} ({t_full / t:.1f}x)")
        print(f"| {model_name} | {t_full:.1f} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
