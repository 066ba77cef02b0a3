"""Per-call overhead of evaluating from Python, against an empty pybind11 call.

A 3-symbol, one-output equation at one point: the cost is almost all call
overhead (conversion, dispatch, releasing the GIL, building the result).
Prints a Markdown table of microseconds per call, best of several runs.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would steal a core

import timeit

import numpy as np

import _zuv as zuv


def per_call(f, number=200_000, repeat=7):
    return min(timeit.repeat(f, number=number, repeat=repeat)) / number * 1e6


def main():
    eq = zuv.equation(lambda: zuv.sin(zuv.var("x")) * zuv.var("y") + zuv.var("z"))
    remembered = zuv.equation(lambda: zuv.sin(zuv.var("x")) * zuv.var("y") + zuv.var("z"), remember=True)
    point = {"x": 1.0, "y": 2.0, "z": 3.0}
    listed = [1.0, 2.0, 3.0]
    array = np.array(listed)
    options = zuv._Options()
    value_call = eq.buffer(array, want=zuv.Want.VALUE)
    jacobian_call = eq.buffer(array)
    rows = [
        ("empty call: `eq.arity`", lambda: eq.arity),
        ("empty call: `_Options.__eq__`", lambda: options.__eq__(options)),
        ("`eq(dict)`", lambda: eq(point)),
        ("`eq(dict)`, remember, same point", lambda: remembered(point)),
        ("`eq(list)`", lambda: eq(listed)),
        ("`eq(array)`", lambda: eq(array)),
        ("`eq.gradient(array)`", lambda: eq.gradient(array)),
        ("`eq.jacobian(array)`", lambda: eq.jacobian(array)),
        ("`call()`, Want.VALUE", value_call),
        ("`call()`, Want.JACOBIAN", jacobian_call),
    ]
    times = [(name, per_call(f)) for name, f in rows]
    baseline = min(times[0][1], times[1][1])
    print("| call | µs per call | µs over the empty call |")
    print("|---|---:|---:|")
    for name, t in times:
        print(f"| {name} | {t:.3f} | {t - baseline:+.3f} |")


if __name__ == "__main__":
    main()
