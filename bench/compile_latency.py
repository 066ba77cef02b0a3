"""Compile latency through Python: from the request to a usable kernel.

Random models of about 100, 1,000 and 10,000 instructions in their value
program. Each row times `wait_for_kernel(want=Want.VALUE)` on a fresh
equation whose backend was just set to COMPILE through its bound options
(which builds nothing): that call builds the program, requests the
compilation, waits for it with the GIL released and installs the kernel.
The program build alone is timed on a twin equation and subtracted. Default
options (one lane, as for single points), and the host's widest lanes.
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


if __name__ == "__main__":
    main()
