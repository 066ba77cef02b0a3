"""The benchmark of record: one table of every model x quantity x engine.

Models: Robertson's chemistry, the extended Rosenbrock function over 20 and
over 100 symbols, the transcendental model (those of kernel_throughput.py)
and a ten-species mass-action network (kinetics_formulas.c). Quantities: the
value; the value and Jacobian; the value, gradient and Hessian of one scalar.
Engines: zuv's interpreter, kernel (default options), one-lane kernel
(`lanes` 1) and LIBMVEC kernel, each on one thread and on every thread of the
worker pool; the same formulas written by hand in C; CasADi's generated C
compiled at -O3; JAX (jit of vmap); SymEngine (Lambdify, LLVM). A missing
peer is skipped with a note; a quantity a peer cannot build is marked n/a.
The transcendental rows add "C library calls alone": compiled C making just
the calls of sin, cos (one sincos where both of one argument are needed),
exp, log, atan and tanh that a point of the quantity needs, the floor of
every exact engine, which must call the C library for every point.

Times are ns per point over the whole point set, in interleaved passes (each
pass runs every engine once, in turn, so a slow spell of this shared machine
hits them all alike): the median and the spread (fastest to slowest pass),
and ratios of the median against our kernel on one thread and on all. Every
engine is first checked against the hand-written C (1e-9 of each row's
scale); the column "bits" says whether its results on the first chunk equal
the interpreter's bit for bit ("exact"), or not ("differs"; a fault for the
kernels, which promise it); LIBMVEC and JAX promise only "approx"; the
floor is marked "floor" and not checked, as it computes no result. A dense
Hessian of 100 symbols is 80 kB per point, so rows whose results would write
more than RESULT_BUDGET doubles per engine and pass run over fewer points,
shown in the points column.

    python bench/record.py [--points N] [--passes P] [--models a,b] [--quantities a,b] [--clock cpu] [--no-peers]

On a machine others load, --clock cpu times each engine by this process's
CPU time instead of the wall clock: one-thread rows then compare fairly, but a
row on several threads shows their summed CPU time, not its elapsed time.

`ZUV_BENCH_POINTS` sets the default of --points (a quick run: 10000).
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import kernel_throughput as kt  # noqa: E402  (sets the peers' thread variables before they load)
import numpy as np  # noqa: E402

import _zuv as zuv  # noqa: E402

RESULT_BUDGET = 500_000_000
INPUT_BUDGET = 1 << 25
CHUNKS = (100_000, 50_000, 20_000, 10_000, 5_000, 2_000, 1_000, 500, 200, 100)
C_FLAGS = ["-O3", "-march=native", "-ffp-contract=off", "-shared", "-fPIC"]

# y[i] -> y[i + 5] and y[i] + y[i + 1] -> y[i + 3], indices modulo 10; the
# same rates as kinetics_formulas.c.
UNI = [0.04, 0.5, 1.2, 0.07, 2.5, 0.3, 0.9, 0.015, 1.8, 0.6]
BI = [1.0e4, 3.0e7, 250.0, 1.0e3, 45.0, 7.5e5, 12.0, 300.0, 8.0e4, 60.0]


def kinetics(ns, *y):
    f = [0.0] * len(y)
    for i in range(len(y)):
        b = (i + 1) % len(y)
        u, r = UNI[i] * y[i], BI[i] * y[i] * y[b]
        f[i] = f[i] - (u + r)
        f[(i + 5) % len(y)] = f[(i + 5) % len(y)] + u
        f[b] = f[b] - r
        f[(i + 3) % len(y)] = f[(i + 3) % len(y)] + r
    return f


def kinetics_scalar(ns, *y):
    f = kinetics(ns, *y)
    total = f[0]
    for i in range(1, len(f)):
        total = total + (i + 1.0) * f[i]
    return total


def models():
    """Label, the engines' model record and the hand-written C's library key."""
    known = {spec[0]: spec for spec in kt.MODELS}
    rosenbrock = known["Rosenbrock"]
    return [
        ("Robertson", known["Robertson"], 100),
        ("Rosenbrock 20", ("Rosenbrock", 20) + rosenbrock[2:], 20),
        ("Rosenbrock 100", rosenbrock, 100),
        ("transcendental", known["transcendental"], 100),
        ("kinetics", ("kinetics", 10, kinetics, kinetics_scalar, (0.0, 1.0)), 100),
    ]


def compile_c(folder, name, sources, *flags):
    library = folder / f"{name}.so"
    subprocess.run(["gcc", *C_FLAGS, *flags, *map(str, sources), "-o", str(library), "-lm"], check=True)
    return library


def hand_written_c(folder):
    """The C engine and call floor per Rosenbrock size: kernel_formulas.c fixes it at compile time."""
    import ctypes

    sources = [HERE / "kernel_formulas.c", HERE / "kinetics_formulas.c"]
    libraries = {size: ctypes.CDLL(str(compile_c(folder, f"formulas{size}", sources, f"-DROSEN_N={size}")))
                 for size in (20, 100)}
    return {size: (kt.c_engine(library), call_floor(library)) for size, library in libraries.items()}


def call_floor(library):
    """The C library calls alone of a quantity, where the C has them (the
    transcendental model), else None: no engine that calls the C library
    for every point, as exact ones do, can take less time."""
    import ctypes

    pointer = np.ctypeslib.ndpointer(dtype=np.float64, flags="C_CONTIGUOUS")

    def make(spec, quantity):
        function = getattr(library, f"{spec[0].lower()}_calls_{quantity.lower()}", None)
        if function is None:
            return None
        function.argtypes = [pointer, pointer, ctypes.c_long]
        function.restype = None

        def run(x):
            out = np.empty(x.shape[1])
            function(x, out, x.shape[1])
            return out

        return run

    return make


def casadi_c_engine(ca, folder):
    """CasADi's generated C for the function mapped over a chunk, compiled
    like the hand-written C and loaded back as an external Function."""
    _, prepare, layout = kt.casadi_engine(ca)
    count = iter(range(1 << 30))

    def make(spec, quantity):
        function = kt.casadi_function(ca, spec, quantity)
        mapped = {}

        def run(chunk):
            points = chunk.shape[1]
            if points not in mapped:
                name = f"casadi{next(count)}"
                generator = ca.CodeGenerator(f"{name}.c", {"with_header": False})
                generator.add(function.map(name, "serial", points, [], []))
                generator.generate(f"{folder}/")
                mapped[points] = ca.external(name, str(compile_c(folder, name, [folder / f"{name}.c"])))
            out = mapped[points](chunk)
            return out if isinstance(out, tuple) else (out,)

        return run

    return make, prepare, layout


def peers(folder, wanted):
    """The peers found, each as (make, prepare, layout), and notes on the rest."""
    if not wanted:
        return {}, ["peers not run (--no-peers)"]
    found, notes = kt.peers()
    named = {}
    if "CasADi" in found:
        import casadi

        named["CasADi C -O3"] = casadi_c_engine(casadi, folder)
    if "JAX" in found:
        named["JAX jit+vmap"] = found["JAX"]
    if "SymEngine" in found:
        named["SymEngine LLVM"] = found["SymEngine"]
    return named, notes


def zuv_engines(threads):
    """Name, maker and thread count of each of our engines; the two thread
    counts of one kind share its equation and kernel."""
    kinds = [
        ("interpreter", kt.zuv_engine(False)),
        ("kernel", kt.zuv_engine(True)),
        ("one-lane kernel", kt.zuv_engine(True, lanes=1)),
        ("LIBMVEC kernel", kt.zuv_engine(True, veclib=zuv.VecLib.LIBMVEC)),
    ]
    return kinds, [1] + ([threads] if threads > 1 else [])


def sizes(n, outputs, quantity, points):
    """Points and chunk of one row: results within the budgets, chunks equal."""
    per_point = {"value": outputs, "Jacobian": outputs * (1 + n), "Hessian": 1 + n + n * n}[quantity]
    total = points
    while total * per_point > RESULT_BUDGET and total >= 10:
        total //= 10
    limit = max(CHUNKS[-1], (1 << 23) // (n + per_point))
    chunk = next((c for c in CHUNKS if c <= limit and total % c == 0), total)
    return total, chunk


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


CLOCKS = {"wall": time.perf_counter, "cpu": time.process_time}


def timed(run, inputs, threads, clock):
    if threads:
        zuv.set_threads(threads)
    start = clock()
    for chunk in inputs:
        run(chunk)
    return clock() - start


def measure(spec, quantity, points, passes, zuv_kinds, thread_counts, c_makes, peer_engines, loads, clock):
    """One row group: every engine checked, then timed in interleaved passes."""
    name, n, outputs, _, (low, high) = spec
    m = len(outputs(kt.namespace(__import__("math")), *([1.0] * n)))
    total, chunk = sizes(n, m, quantity, points)
    rng = np.random.default_rng(0)
    distinct = [rng.uniform(low, high, (n, chunk)) for _ in range(max(1, min(total // chunk, INPUT_BUDGET // (n * chunk))))]
    inputs = [distinct[i % len(distinct)] for i in range(total // chunk)]

    c_make, floor_make = c_makes
    c_run = c_make(spec, quantity)
    reference = kt.flat(c_run(distinct[0]), chunk)
    runs, bits, notes = {}, {}, []
    interpreter = None
    for kind, make in zuv_kinds:
        run = make(spec, quantity)
        got = kt.flat(run(distinct[0]), chunk)
        kt.check(f"{kind}, {name} {quantity}", got, reference)
        interpreter = got if interpreter is None else interpreter
        bits[kind] = "approx" if kind.startswith("LIBMVEC") else ("exact" if same_bits(got, interpreter) else "differs")
        for threads in thread_counts:
            runs[f"{kind}, {threads} thread{'s' * (threads > 1)}"] = (run, inputs, threads, bits[kind])
    runs["hand-written C"] = (c_run, inputs, None, "exact" if same_bits(reference, interpreter) else "differs")
    floor_run = floor_make(spec, quantity)
    if floor_run:
        runs["C library calls alone"] = (floor_run, inputs, None, "floor")
    for peer, (make, prepare, layout) in peer_engines.items():
        try:
            run = make(spec, quantity)
            prepared = [prepare(c) for c in distinct]
            got = kt.flat(layout(run(prepared[0]), chunk), chunk)
        except Exception as e:  # a peer that cannot build a quantity is marked, not invented
            runs[peer] = None
            notes.append(f"{peer} cannot do {name} {quantity}: {type(e).__name__}: {str(e).splitlines()[0][:120]}")
            continue
        kt.check(f"{peer}, {name} {quantity}", got, reference)
        exact = "approx" if peer.startswith("JAX") else ("exact" if same_bits(got, interpreter) else "differs")
        runs[peer] = (run, [prepared[i % len(prepared)] for i in range(total // chunk)], None, exact)

    times = {engine: [] for engine, entry in runs.items() if entry}
    for _ in range(passes):
        for engine in times:
            run, engine_inputs, threads, _ = runs[engine]
            times[engine].append(timed(run, engine_inputs, threads, clock) / total * 1e9)
        loads.append(os.getloadavg()[0])
    zuv.set_threads(thread_counts[-1])
    return total, {engine: (times.get(engine), entry[3] if entry else None) for engine, entry in runs.items()}, notes


def table(rows, threads):
    base_one, base_all = "kernel, 1 thread", f"kernel, {threads} thread{'s' * (threads > 1)}"
    print(f"| model | quantity | points | engine | ns/point | spread | / kernel 1 thread | / kernel {threads} threads"
          " | bits |")
    print("|---|---|---:|---|---:|---:|---:|---:|---|")
    for label, quantity, total, results in rows:
        one, every = (statistics.median(results[b][0]) for b in (base_one, base_all))
        for engine, (times, bits) in results.items():
            if times is None:
                print(f"| {label} | {quantity} | {total:,} | {engine} | n/a | | | | |")
                continue
            median = statistics.median(times)
            print(f"| {label} | {quantity} | {total:,} | {engine} | {median:.1f} | {min(times):.1f}-{max(times):.1f} |"
                  f" {median / one:.2f} | {median / every:.2f} | {bits} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=int(os.environ.get("ZUV_BENCH_POINTS", 1_000_000)))
    parser.add_argument("--passes", type=int, default=5)
    parser.add_argument("--models", help="comma-separated labels, e.g. Robertson,kinetics")
    parser.add_argument("--quantities", help="comma-separated, of value, Jacobian and Hessian")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="wall")
    parser.add_argument("--no-peers", dest="peers", action="store_false")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="zuv-record-") as folder:
        record(args, pathlib.Path(folder))


def restricted(items, listed, label, kind):
    """The items whose label (any case) is listed, comma-separated; all when nothing is."""
    if not listed:
        return items
    wanted = {w.strip().lower() for w in listed.split(",")}
    chosen = [item for item in items if label(item).lower() in wanted]
    if not chosen:
        sys.exit(f"no {kind} among {listed!r}")
    return chosen


def record(args, folder):
    threads = zuv.get_threads()
    c = hand_written_c(folder)
    peer_engines, notes = peers(folder, args.peers)
    zuv_kinds, thread_counts = zuv_engines(threads)
    chosen = restricted(models(), args.models, lambda m: m[0], "model")
    quantities = restricted(kt.QUANTITIES, args.quantities, lambda q: q, "quantity")

    start_load, loads, rows = os.getloadavg(), [], []
    started = time.perf_counter()
    for label, spec, size in chosen:
        for quantity in quantities:
            total, results, row_notes = measure(spec, quantity, args.points, args.passes, zuv_kinds, thread_counts,
                                                c[size], peer_engines, loads, CLOCKS[args.clock])
            rows.append((label, quantity, total, results))
            notes += row_notes
    end_load = os.getloadavg()

    cores = len(os.sched_getaffinity(0))
    print(f"{cores} usable cores, a pool of {threads} threads; {args.passes} interleaved passes;"
          f" {time.perf_counter() - started:.0f} s{'; CPU time' * (args.clock == 'cpu')}\n")
    table(rows, threads)
    print(f"\nload average (1, 5, 15 min) at the start {start_load[0]:.2f} {start_load[1]:.2f} {start_load[2]:.2f},"
          f" at the end {end_load[0]:.2f} {end_load[1]:.2f} {end_load[2]:.2f}; 1-min load after each row group:"
          f" min {min(loads):.2f}, median {statistics.median(loads):.2f}, max {max(loads):.2f}.")
    print("\nns/point: median over the passes; spread: fastest-slowest pass. Ratios are medians over our kernel's"
          " (default options) on one thread and on all; below 1 is faster than the kernel. bits: results on the"
          " first chunk equal the interpreter's bit for bit (exact) or not (differs); approx: promised within a few"
          " ulps only; floor: the row's C library calls alone, which bound every exact engine. Peers run as they"
          " come (JAX on its own threads); the C engines on one thread.")
    for note in notes:
        print(f"\n{note}")


if __name__ == "__main__":
    main()
