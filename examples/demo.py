"""A tour of zuv: trace a model, look at its expressions, evaluate it with
its derivatives at one point and at a million."""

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
    start = time.perf_counter()
    values = eq(points)
    elapsed = time.perf_counter() - start
    print(f"\n{values.shape[0]:,} points interpreted in {elapsed * 1e3:.1f} ms "
          f"({elapsed / values.shape[0] * 1e9:.1f} ns per point)")

    call = eq.buffer(point, want=zuv.Want.JACOBIAN)
    call()
    print(f"{call!r}: value {call.value}")


if __name__ == "__main__":
    main()
