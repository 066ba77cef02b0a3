"""Compile latency through Python: from the request to a usable kernel.

Random models of about 100, 1,000 and 10,000 instructions in their value
program. Each row times `wait_for_kernel(want=Want.VALUE)` on a fresh
equation whose backend was just set to COMPILE through its bound options
(which builds nothing): that call builds the program, requests the
compilation, waits for it with the GIL released and installs the kernel.
The program build alone is timed on a twin equation and subtracted. Default
options (one lane, as for single points), and the host's widest lanes.

Then long programs of about 100,000 instructions, with the lanes their
content asks for (points=10^6): the gradient of an 840-step RK4 fit, a
Jacobian nested 16,667 deep, and the random mix, also with 8 lanes stated.
Their rows give wall and CPU
seconds (every thread of the process) of the program build and of the
compilation; on a loaded machine the wall time follows the load, the CPU time
much less.
"""
import random
import statistics
import time

import _zuv as zuv

SIZES = [100, 1_000, 10_000]
REPEAT = 3
UNARY = [zuv.sin, zuv.exp, zuv.tanh, zuv.sqrt, zuv.log, zuv.atan]
BINARY = [zuv.add, zuv.mul, zuv.div, zuv.max, zuv.hypot]


def model(operations, seed):
    """Mostly arithmetic with a share of functions, shared subexpressions, 8 symbols."""

    def trace():
        rng = random.Random(seed)
        pool = [zuv.var(f"x{i}") for i in range(8)]
        for _ in range(operations):
            a = pool[-1 - rng.randrange(min(len(pool), 16))]
            b = rng.choice(pool)
            kind = rng.random()
            if kind < 0.15:
                pool.append(rng.choice(UNARY)(zuv.abs(a) + 0.5))
            elif kind < 0.35:
                pool.append(a * b + rng.uniform(-1.0, 1.0))
            else:
                pool.append(rng.choice(BINARY)(a, b))
        return pool[-4:]

    return trace


def calibrated(size, seed):
    """A model whose value program has about `size` instructions."""
    operations = size
    for _ in range(3):
        instructions = zuv.equation(model(operations, seed)).nodes(want=zuv.Want.VALUE)
        operations = round(operations * size / instructions)
    return model(operations, seed)


def rk4_fit(steps):
    """The squared misfit of a Lotka-Volterra RK4 integration to fixed data, over 4 rates."""

    def trace():
        a, b, c, d = (zuv.var(name) for name in "abcd")
        x, y, h, loss = 1.0, 0.5, 0.01, 0.0

        def f(x, y):
            return a * x - b * x * y, c * x * y - d * y

        for k in range(steps):
            k1 = f(x, y)
            k2 = f(x + 0.5 * h * k1[0], y + 0.5 * h * k1[1])
            k3 = f(x + 0.5 * h * k2[0], y + 0.5 * h * k2[1])
            k4 = f(x + h * k3[0], y + h * k3[1])
            x = x + h / 6 * (k1[0] + 2 * k2[0] + 2 * k3[0] + k4[0])
            y = y + h / 6 * (k1[1] + 2 * k2[1] + 2 * k3[1] + k4[1])
            if k % 10 == 0:
                loss = loss + (x - 1.0 - 0.001 * k) ** 2 + (y - 0.5) ** 2
        return loss

    return trace


def nested(depth):
    """Two outputs of one recurrence `depth` steps deep in 2 symbols."""

    def trace():
        x0, x1 = zuv.var("x0"), zuv.var("x1")
        y = x0
        for k in range(depth):
            y = y * x1 + 0.5 if k % 2 else y * y - x0
        return [y, y * x1]

    return trace


# The last row states 8 lanes, which the host's widest registers hold whole
# (the content asks for 8 lanes in 256-bit registers, two per value).
LONG = [
    ("RK4 fit, 840 steps", lambda: rk4_fit(840), zuv.Want.GRADIENT, None),
    ("nested 16,667 deep", lambda: nested(16_667), zuv.Want.JACOBIAN, None),
    ("random mix, 15 % calls", lambda: calibrated(100_000, 0), zuv.Want.VALUE, None),
    ("random mix, lanes=8", lambda: calibrated(100_000, 0), zuv.Want.VALUE, 8),
]


def clocks():
    return time.perf_counter(), time.process_time()


def long_latency(trace, want, lanes):
    """Instructions, then wall and CPU seconds of the program build and of the
    compilation to a usable kernel (the total less the build, timed on a twin)."""
    twin = zuv.equation(trace)
    start = clocks()
    instructions = twin.nodes(want=want)
    build = [b - a for a, b in zip(start, clocks())]

    eq = zuv.equation(trace)
    eq._options.points = 1_000_000
    eq._options.lanes = lanes
    eq._options.backend = zuv.Backend.COMPILE
    start = clocks()
    assert eq.wait_for_kernel(want=want), "the compiler made no kernel"
    total = [b - a for a, b in zip(start, clocks())]
    return instructions, build, [t - b for t, b in zip(total, build)]


def latency(trace, points):
    twin = zuv.equation(trace)
    start = time.perf_counter()
    instructions = twin.nodes(want=zuv.Want.VALUE)
    build = time.perf_counter() - start

    eq = zuv.equation(trace)
    eq._options.points = points
    eq._options.backend = zuv.Backend.COMPILE
    start = time.perf_counter()
    assert eq.wait_for_kernel(want=zuv.Want.VALUE), "the compiler made no kernel"
    total = time.perf_counter() - start
    return instructions, build, total


def main():
    print("| value-program instructions | lanes | program build ms | compile to usable kernel ms | total ms |")
    print("|---:|---|---:|---:|---:|")
    for size in SIZES:
        for lanes, points in (("one", 1), ("widest", 1_000_000)):
            runs = [latency(calibrated(size, seed), points) for seed in range(REPEAT)]
            instructions = runs[0][0]
            build = statistics.median(r[1] for r in runs)
            total = statistics.median(r[2] for r in runs)
            print(f"| {instructions:,} | {lanes} | {build * 1e3:.2f} | {(total - build) * 1e3:.1f} | {total * 1e3:.1f} |")
    print()
    print("| long program | want | instructions | program build s (wall, CPU) | compile to usable kernel s (wall, CPU) |")
    print("|---|---|---:|---:|---:|")
    for name, make, want, lanes in LONG:
        instructions, build, compile_ = long_latency(make(), want, lanes)
        print(f"| {name} | {want.name} | {instructions:,} | {build[0]:.2f}, {build[1]:.2f} "
              f"| {compile_[0]:.2f}, {compile_[1]:.2f} |", flush=True)


if __name__ == "__main__":
    main()
