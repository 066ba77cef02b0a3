"""Many-point calls on every usable core against one, and results written into
the caller's arrays against a Call's.

Three tables, each from interleaved passes in one run (medians, with the
spread as the largest over the smallest pass):
- 10^6 points, per model, want and engine: ns per point on one thread and on
  all, and the ratio one/all (the goal on 2 cores: at least 1.8); beside it
  the process's CPU time on all threads over that on one, near 1 when the
  work is split and not repeated, which still holds when the machine's load
  leaves no core free and the wall-clock ratio says little;
- the split's threshold: small point counts, one thread against all, where
  handing blocks to the workers starts to pay;
- `Equation.evaluate_into(x, out)` against `Call()` and against the method
  that returns fresh arrays (the goal: evaluate_into within 1.1x of Call);
- a mostly zero dense result (Rosenbrock's Hessian over 100 symbols, 298 of
  10,000 cells named, 500 points a call): the method's fresh arrays, the
  same into arrays the caller makes with np.empty each call (what the method
  cost while it zeroed fresh memory itself), and into reused arrays.

The machine may be shared: the load average is printed before and after, and
a ratio measured under a load above the core count says little; run as root,
`chrt -f 10 python bench/parallel_points.py` gives the pool's threads a core
the moment they wake, as an idle machine would.
"""
import os
import statistics
import sys
import time

# NumPy's BLAS threads spin for a while after each call into it: left at one
# per core they take the cores this measures.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _zuv as zuv  # noqa: E402
from _zuv import Backend, Want  # noqa: E402

POINTS = 1_000_000
PASSES = int(os.environ.get("PASSES", "7"))


def transcendental():
    x, y, z = zuv.var("x"), zuv.var("y"), zuv.var("z")
    return zuv.sin(x) * y + zuv.exp(z * 0.5) * x - zuv.sqrt(y * y + 1.0)


def robertson():
    y1, y2, y3 = zuv.var("y1"), zuv.var("y2"), zuv.var("y3")
    return [-0.04 * y1 + 1e4 * y2 * y3, 0.04 * y1 - 1e4 * y2 * y3 - 3e7 * y2 * y2, 3e7 * y2 * y2]


def rosenbrock():
    x = [zuv.var(f"x{i:03}") for i in range(100)]
    return sum(100.0 * (x[i + 1] - x[i] * x[i]) ** 2 + (1.0 - x[i]) ** 2 for i in range(99))


def with_backend(model, backend):
    eq = zuv.equation(model)
    options = zuv._Options()
    options.backend = backend
    eq._options = options
    return eq


def ready(eq, x, wants):
    """Every want's program built and, under COMPILE, its wide kernel installed."""
    for want in wants:
        eq.buffer(x[:, :64].copy(), want=want)()
        eq.wait_for_kernel(want=want)


def timed(f):
    start, cpu = time.perf_counter(), time.process_time()
    f()
    return time.perf_counter() - start, time.process_time() - cpu


def interleaved(cases, passes=PASSES, cpu=None):
    """Median and spread of each case's time, the cases taking turns; the
    median CPU time of each goes into `cpu` when given."""
    times = {name: [] for name in cases}
    for _ in range(passes):
        for name, (threads, f) in cases.items():
            zuv.set_threads(threads)
            times[name].append(timed(f))
    if cpu is not None:
        cpu.update({name: statistics.median(c for _, c in t) for name, t in times.items()})
    walls = {name: [w for w, _ in t] for name, t in times.items()}
    return {name: (statistics.median(t), max(t) / min(t)) for name, t in walls.items()}


def load():
    return "load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def main():
    cores = len(os.sched_getaffinity(0))
    all_threads = zuv.get_threads()
    print(f"{cores} usable cores, {all_threads} threads; {load()}\n")
    rng = np.random.default_rng(0)
    x = rng.uniform(0.1, 1.0, (3, POINTS))

    print(f"| {POINTS:,} points | engine | 1 thread ns/pt | {all_threads} threads ns/pt | ratio | spreads "
          f"| CPU {all_threads} threads / 1 |")
    print("|---|---|---:|---:|---:|---|---:|")
    wants = {"value": Want.VALUE, "jacobian": Want.JACOBIAN, "hessian": Want.HESSIAN}
    for model in (transcendental, robertson):
        for backend in (Backend.INTERPRET, Backend.COMPILE):
            eq = with_backend(model, backend)
            usable = {name: want for name, want in wants.items() if want != Want.HESSIAN or eq.outputs == 1}
            ready(eq, x, usable.values())
            for name, want in usable.items():
                call = eq.buffer(x, want=want)
                cpu = {}
                result = interleaved({1: (1, call), all_threads: (all_threads, call)}, cpu=cpu)
                (one, s1), (many, s2) = result[1], result[all_threads]
                print(f"| {model.__name__} {name} | {backend.name.lower()} | {one / POINTS * 1e9:.1f} | "
                      f"{many / POINTS * 1e9:.1f} | {one / many:.2f} | {s1:.2f}, {s2:.2f} | "
                      f"{cpu[all_threads] / cpu[1]:.2f} |")
    print(f"\n{load()}\n")

    print(f"| points | engine | 1 thread us | {all_threads} threads us | ratio |")
    print("|---:|---|---:|---:|---:|")
    for backend in (Backend.INTERPRET, Backend.COMPILE):
        eq = with_backend(transcendental, backend)
        ready(eq, x, [Want.VALUE])
        for points in (1_000, 4_000, 16_000, 64_000, 256_000):
            call = eq.buffer(x[:, :points].copy(), want=Want.VALUE)
            result = interleaved({1: (1, call), all_threads: (all_threads, call)}, passes=max(PASSES, 21))
            one, many = result[1][0], result[all_threads][0]
            print(f"| {points:,} | {backend.name.lower()} | {one * 1e6:.0f} | {many * 1e6:.0f} | {one / many:.2f} |")
    print(f"\n{load()}\n")

    print(f"| {POINTS:,} points, robertson jacobian | threads | ns/pt | / Call |")
    print("|---|---:|---:|---:|")
    eq = with_backend(robertson, Backend.COMPILE)
    ready(eq, x, [Want.JACOBIAN])
    call = eq.buffer(x, want=Want.JACOBIAN)
    out = (np.empty((3, POINTS)), np.empty((3, 3, POINTS)))
    for threads in sorted({1, all_threads}):
        result = interleaved({
            "Call()": (threads, call),
            "evaluate_into(x, out)": (threads, lambda: eq.evaluate_into(x, out, want=Want.JACOBIAN)),
            "jacobian(x), fresh arrays": (threads, lambda: eq.jacobian(x)),
        })
        base = result["Call()"][0]
        for name, (t, _) in result.items():
            print(f"| `{name}` | {threads} | {t / POINTS * 1e9:.1f} | {t / base:.2f} |")
    print(f"\n{load()}\n")

    chunk, calls = 500, 20
    print(f"| rosenbrock 100 hessian, {calls} calls of {chunk} points | threads | ns/pt | / fresh arrays, 1 thread |")
    print("|---|---:|---:|---:|")
    eq = with_backend(rosenbrock, Backend.COMPILE)
    xs = rng.uniform(-2.0, 2.0, (100, chunk))
    ready(eq, xs, [Want.HESSIAN])
    shapes = [r.shape for r in eq.hessian(xs)]
    out = tuple(np.empty(shape) for shape in shapes)
    cases = {}
    for threads in sorted({1, all_threads}):
        cases[("hessian(x), fresh arrays", threads)] = (threads, lambda: [eq.hessian(xs) for _ in range(calls)])
        cases[("evaluate_into(x, np.empty)", threads)] = (threads, lambda: [
            eq.evaluate_into(xs, tuple(np.empty(shape) for shape in shapes), want=Want.HESSIAN) for _ in range(calls)])
        cases[("evaluate_into(x, out)", threads)] = (threads, lambda: [
            eq.evaluate_into(xs, out, want=Want.HESSIAN) for _ in range(calls)])
    result = interleaved(cases)
    base = result[("hessian(x), fresh arrays", 1)][0]
    for (name, threads), (t, _) in result.items():
        print(f"| `{name}` | {threads} | {t / (calls * chunk) * 1e9:.0f} | {t / base:.2f} |")
    print(f"\n{load()}")


if __name__ == "__main__":
    sys.exit(main())
