"""A tour of zuv: trace a model, look at its expressions, evaluate it with
its derivatives at one point and at a million."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import _zuv as zuv


def rosenbrock():
    """Extended Rosenbrock function of four symbols."""
    x = [zuv.var(f"x{i}") for i in range(4)]
    return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(3))


def chemistry():
    """Robertson's stiff chemical kinetics: three species, three rates."""
    a, b, c = zuv.var("a"), zuv.var("b"), zuv.var("c")
    return [-0.04 * a + 1e4 * b * c,
            0.04 * a - 1e4 * b * c - 3e7 * b ** 2,
            3e7 * b ** 2]


def best_time(work, repeat=3):
    """The fastest of a few runs, in seconds, and the last result."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = work()
        best = min(best, time.perf_counter() - start)
    return best, result


def main() -> None:
    print(f"zuv {zuv.__version__}: {zuv.__doc__}")
    print(f"JIT compiler: {zuv.has_jit}, OpenCL device: {zuv.has_opencl}\n")

    # Expressions are simplified and shared as they are built.
    def small():
        x = zuv.var("x")
        parts = [x + 1, x * 1, (x / 2) * 2, x ** 2, zuv.sin(0.0) + x]
        for part in parts:
            print(f"  {part!r}")
        return parts[0]

    print("expressions built while tracing:")
    zuv.equation(small)

    eq = zuv.equation(rosenbrock)
    point = np.array([1.2, 1.0, 0.8, 1.1])
    value, gradient = eq.jacobian(point)
    print(f"\n{eq!r}: value {value}, gradient {gradient}")
    _, _, hessian = eq.hessian(point)
    print(f"its sparse Hessian needs {eq.hessian_colors} colours instead of {eq.arity} columns:\n{hessian}")

    text = zuv.equation(["-0.04*a + 1e4*b*c", "0.04*a - 1e4*b*c - 3e7*b^2", "3e7*b^2"])
    traced = zuv.equation(chemistry)
    state = {"a": 1.0, "b": 2e-5, "c": 0.1}
    print(f"\nfrom text {text!r}: {text(state)}")
    print(f"traced    {traced!r}: {traced(state)}")
    _, jacobian = traced.jacobian(state)
    print(f"Jacobian of the rates:\n{jacobian}")

    points = np.random.default_rng(1).uniform(0.5, 1.5, size=(4, 1_000_000))
    elapsed, values = best_time(lambda: eq(points))
    print(f"\n{values.shape[0]:,} points interpreted in {elapsed * 1e3:.1f} ms "
          f"({elapsed / values.shape[0] * 1e9:.1f} ns per point)")

    call = eq.buffer(point, want=zuv.Want.JACOBIAN)
    call()
    print(f"{call!r}: value {call.value}")

    # A compiled kernel, built in the background; evaluations interpret until it is ready.
    options = zuv._Options()
    options.backend = zuv.Backend.COMPILE
    eq._options = options
    start = time.perf_counter()
    eq(point)  # builds the value program, whose compilation starts at once
    ready = eq.wait_for_kernel(want=zuv.Want.VALUE)
    print(f"\nvalue kernel compiled in {(time.perf_counter() - start) * 1e3:.0f} ms: {ready}")
    elapsed, compiled = best_time(lambda: eq(points))
    print(f"{compiled.shape[0]:,} points by the kernel in {elapsed * 1e3:.1f} ms, "
          f"equal to the interpreter bit for bit: {np.array_equal(compiled, values)}")

    # Save with the kernels' object code; a new process loads it and adopts them.
    eq.wait_for_kernel(want=zuv.Want.JACOBIAN)
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "rosenbrock.zuv")
    eq.save(path)
    script = ("import sys, _zuv; eq = _zuv.load(sys.argv[1]); "
              "print(f'loaded {eq!r}, kernel adopted without compiling: {eq.uses_kernel}')")
    subprocess.run([sys.executable, "-c", script, path], check=True)
    eq.verify(path)

    dot = eq.to_dot()
    print(f"\nthe Jacobian program as DOT: {len(dot.splitlines())} lines, {eq.nodes()} instructions")
    if shutil.which("dot"):
        svg = os.path.join(folder, "rosenbrock.svg")
        subprocess.run(["dot", "-Tsvg", "-o", svg], input=dot, text=True, check=True)
        print(f"rendered by Graphviz into {svg}")


if __name__ == "__main__":
    main()
