"""Kernel width: which lane count and register width suit which program.

The programs behind the width rule's thresholds (libzuv/jit/width.cpp): `p`
independent chains per point, each of `depth` calls of sin, each call followed
by two arithmetic instructions and `k` more; then the transcendental model and
two arithmetic ones. Every program runs at 1, 2, 4 and 8 stated lanes (8 lanes
fill 512-bit registers, 4 lanes 256-bit ones) and at the width the rule picks
when none is stated. Times are the CPU time of the evaluating thread (this
machine is shared, and wall time measures the other users as much as the
kernel), median of interleaved passes, with the spread of the passes; every
width's results are checked bit for bit against one lane first.
"""
import os
import statistics
import sys
import time

import numpy as np

import _zuv as zuv

POINTS = 100_000
PASSES = 9
WIDTHS = [1, 2, 4, 8, None]


def chains(p, depth, k):
    def trace():
        x = [zuv.var(f"x{i}") for i in range(4)]
        outputs = []
        for j in range(p):
            a, b = x[j % 4] * (0.1 * (j + 1)), x[(j + 1) % 4]
            for _ in range(depth):
                for _ in range(k):
                    a = a * b * 0.6 + 0.25
                a = zuv.sin(a) * 0.5 + 1.0
            outputs.append(a)
        return outputs

    return trace


def transcendental():
    x, y, z = (zuv.var(s) for s in "xyz")
    return [zuv.sin(x) * zuv.cos(y) + zuv.log(1.0 + x * x), zuv.exp(-(z * z) * 0.5) + zuv.atan(y * z),
            zuv.tanh(x * z)]


def robertson():
    y1, y2, y3 = (zuv.var(f"y{i}") for i in range(3))
    a, b, c = 0.04 * y1, 1.0e4 * y2 * y3, 3.0e7 * y2 * y2
    return [-a + b, a - b - c, c]


def rosenbrock():
    x = [zuv.var(f"x{i:02}") for i in range(20)]
    total = 0.0
    for i in range(0, 20, 2):
        t, s = x[i + 1] - x[i] * x[i], 1.0 - x[i]
        total = total + (100.0 * t * t + s * s)
    return [total]


PROGRAMS = [(f"p={p} depth={d} k={k}", chains(p, d, k), 4, zuv.Want.VALUE)
            for p, d, k in [(1, 8, 0), (2, 4, 0), (4, 2, 0), (6, 1, 0), (8, 1, 0), (16, 1, 0),
                            (8, 1, 1), (8, 1, 2), (8, 1, 4), (8, 1, 16)]]
PROGRAMS += [("transcendental value", transcendental, 3, zuv.Want.VALUE),
             ("transcendental Jacobian", transcendental, 3, zuv.Want.JACOBIAN),
             ("Robertson Jacobian", robertson, 3, zuv.Want.JACOBIAN),
             ("Rosenbrock 20 Jacobian", rosenbrock, 20, zuv.Want.JACOBIAN)]


def bound_call(trace, want, lanes, x):
    eq = zuv.equation(trace)
    options = zuv._Options()
    options.backend = zuv.Backend.COMPILE
    options.points = POINTS
    options.lanes = lanes
    eq._options = options
    assert eq.wait_for_kernel(want=want), "the compiler made no kernel"
    call = eq.buffer(x, want=want)
    call()
    return call


def results(call, want):
    arrays = [call.value] if want == zuv.Want.VALUE else [call.value, call.jacobian]
    return [np.asarray(a).copy() for a in arrays]


def main():
    # The evaluating thread's CPU time is the whole evaluation's only on one thread.
    zuv.set_threads(1)
    rng = np.random.default_rng(0)
    print("| program | instructions | " + " | ".join(f"{w or 'rule'} lanes ns/point" for w in WIDTHS)
          + " | best stated / rule |")
    print("|---|---:|" + "---:|" * (len(WIDTHS) + 1))
    loads = [os.getloadavg()[0]]
    for name, trace, inputs, want in PROGRAMS:
        x = rng.uniform(0.5, 1.5, (inputs, POINTS))
        calls = {w: bound_call(trace, want, w, x) for w in WIDTHS}
        reference = results(calls[1], want)
        for w, call in calls.items():
            for got, expected in zip(results(call, want), reference):
                if not np.array_equal(got.view(np.int64), expected.view(np.int64)):
                    sys.exit(f"{name}: {w} lanes differ from one lane")
        times = {w: [] for w in WIDTHS}
        for _ in range(PASSES):
            for w, call in calls.items():
                start = time.thread_time()
                call()
                times[w].append((time.thread_time() - start) / POINTS * 1e9)
        loads.append(os.getloadavg()[0])
        cells = [f"{statistics.median(t):.1f} ({min(t):.1f}-{max(t):.1f})" for t in times.values()]
        best = min(statistics.median(times[w]) for w in WIDTHS if w is not None)
        instructions = zuv.equation(trace).nodes(want=want)
        print(f"| {name} | {instructions} | " + " | ".join(cells)
              + f" | {best / statistics.median(times[None]):.2f} |", flush=True)
    print(f"\nCPU time per point, median (fastest-slowest) of {PASSES} interleaved passes over {POINTS:,} points."
          " Stated widths use the host's widest registers; the rule's width is chosen from the program."
          " best stated / rule above 1 means the rule's pick beats every stated width."
          f" Load average during the run: {min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} cores.")


if __name__ == "__main__":
    main()
