"""A million points in one call: the batched interpreter, 8 lanes at a time.

Prints a Markdown table of the whole call's time and nanoseconds per point,
with NumPy's vectorised evaluation of the same value as a reference.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time

import numpy as np

import _zuv as zuv

POINTS = 1_000_000


def model():
    x, y, z = zuv.var("x"), zuv.var("y"), zuv.var("z")
    return zuv.sin(x) * y + zuv.exp(z * 0.5) * x - zuv.sqrt(y * y + 1.0)


def best(f, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    eq = zuv.equation(model)
    x, y, z = np.random.default_rng(0).uniform(-1.0, 1.0, (3, POINTS))
    points = np.stack([x, y, z])
    np.testing.assert_allclose(eq(points), np.sin(x) * y + np.exp(z * 0.5) * x - np.sqrt(y * y + 1.0), rtol=1e-13, atol=1e-14)
    rows = [
        ("`eq(points)`", lambda: eq(points)),
        ("`eq.gradient(points)`", lambda: eq.gradient(points)),
        ("`eq.jacobian(points)`", lambda: eq.jacobian(points)),
        ("`eq.hessian(points)`", lambda: eq.hessian(points)),
        ("NumPy, value only", lambda: np.sin(x) * y + np.exp(z * 0.5) * x - np.sqrt(y * y + 1.0)),
    ]
    print(f"| {POINTS:,} points | ms | ns per point |")
    print("|---|---:|---:|")
    for name, f in rows:
        t = best(f)
        print(f"| {name} | {t * 1e3:.1f} | {t / POINTS * 1e9:.1f} |")


if __name__ == "__main__":
    main()
