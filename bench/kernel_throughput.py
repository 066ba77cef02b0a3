"""Kernel throughput: value, Jacobian and Hessian over many points.

Three models, each written once over a namespace of math functions and traced
by every engine: Robertson's stiff chemistry (3 species), the extended
Rosenbrock function (100 symbols) and a transcendental-heavy model. Engines:
zuv's compiled kernel (default lanes; also one lane, and glibc's vector math
library), zuv's batched interpreter, the same formulas written by
hand in C (compiled here with -O3 -march=native -ffp-contract=off and called
through ctypes), and the peers of bench/requirements.txt where installed:
CasADi (Function.map), JAX (jit of vmap) and SymEngine (Lambdify, LLVM).

Every engine computes the same set: the value; the value and the Jacobian;
the value, gradient and Hessian of one scalar (Robertson: f1 + 2 f2 + 3 f3,
the transcendental model: the sum of its outputs). All results are checked
against the hand-written C before anything is timed. Times are the best of a
few runs of the whole point set, evaluated in chunks that keep memory modest,
the engines taking turns; ratios come from the same run. Every engine delivers
the same dense arrays (CasADi's sparse results are densified inside its
Function). A dense 100 x 100 Hessian is 80 kB per point,
so Rosenbrock's Hessian runs over fewer points.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("XLA_FLAGS", "--xla_cpu_multi_thread_eigen=false")

import ctypes
import math
import pathlib
import subprocess
import sys
import tempfile
import time
import types

import numpy as np

import _zuv as zuv

POINTS = 1_000_000
CHUNK = 100_000
ROSENBROCK_HESSIAN_POINTS, ROSENBROCK_HESSIAN_CHUNK = 10_000, 1_000
REPEAT = 5
HERE = pathlib.Path(__file__).resolve().parent

# --- the models, once, over a namespace ---


def robertson(ns, y1, y2, y3):
    a, b, c = 0.04 * y1, 1.0e4 * y2 * y3, 3.0e7 * y2 * y2
    return [-a + b, a - b - c, c]


def robertson_scalar(ns, *y):
    f = robertson(ns, *y)
    return f[0] + 2.0 * f[1] + 3.0 * f[2]


def rosenbrock(ns, *x):
    total = 0.0
    for i in range(0, len(x), 2):
        a, b = x[i], x[i + 1]
        t, s = b - a * a, 1.0 - a
        total = total + (100.0 * t * t + s * s)
    return [total]


def rosenbrock_scalar(ns, *x):
    return rosenbrock(ns, *x)[0]


def transcendental(ns, x, y, z):
    return [
        ns.sin(x) * ns.cos(y) + ns.log(1.0 + x * x),
        ns.exp(-(z * z) * 0.5) + ns.atan(y * z),
        ns.tanh(x * z),
    ]


def transcendental_scalar(ns, *x):
    f = transcendental(ns, *x)
    return f[0] + f[1] + f[2]


# name, symbols, outputs model, scalar model, sampling range
MODELS = [
    ("Robertson", 3, robertson, robertson_scalar, (0.0, 1.0)),
    ("Rosenbrock", 100, rosenbrock, rosenbrock_scalar, (-2.0, 2.0)),
    ("transcendental", 3, transcendental, transcendental_scalar, (-2.0, 2.0)),
]
QUANTITIES = ["value", "Jacobian", "Hessian"]


def namespace(module, **renames):
    names = ["sin", "cos", "exp", "log", "atan", "tanh"]
    return types.SimpleNamespace(**{n: getattr(module, renames.get(n, n)) for n in names})


# --- engines: each maps (model, quantity) to a function of one chunk (symbols x points) ---


def zuv_engine(compiled, lanes=None, veclib=zuv.VecLib.NONE):
    def make(spec, quantity):
        name, n, outputs, scalar, _ = spec
        names = [f"x{i:03}" for i in range(n)]
        model = scalar if quantity == "Hessian" else (lambda ns, *x: outputs(ns, *x))
        eq = zuv.equation(lambda: model(zuv, *[zuv.var(s) for s in names]))
        if compiled:
            o = zuv._Options()
            o.backend = zuv.Backend.COMPILE
            o.points = CHUNK
            o.lanes = lanes
            o.veclib = veclib
            eq._options = o
            want = {"value": zuv.Want.VALUE, "Jacobian": zuv.Want.JACOBIAN, "Hessian": zuv.Want.HESSIAN}[quantity]
            assert eq.wait_for_kernel(want=want), "the compiler made no kernel"
        if quantity == "value":
            return lambda x: (eq(x),)
        if quantity == "Jacobian":
            return eq.jacobian
        return eq.hessian

    return make


def build_c():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zuv-bench-"))
    library = folder / "formulas.so"
    subprocess.run(["gcc", "-O3", "-march=native", "-ffp-contract=off", "-shared", "-fPIC",
                    str(HERE / "kernel_formulas.c"), "-o", str(library), "-lm"], check=True)
    return ctypes.CDLL(str(library))


def c_engine(library):
    pointer = np.ctypeslib.ndpointer(dtype=np.float64, flags="C_CONTIGUOUS")

    def make(spec, quantity):
        name, n, outputs, _, _ = spec
        m = len(outputs(namespace(math), *([1.0] * n)))
        function = getattr(library, f"{name.lower()}_{quantity.lower()}")
        shapes = {"value": [(m,)], "Jacobian": [(m,), (m, n)], "Hessian": [(), (n,), (n, n)]}[quantity]
        function.argtypes = [pointer] * (1 + len(shapes)) + [ctypes.c_long]
        function.restype = None

        def run(x):
            points = x.shape[1]
            results = [np.empty(shape + (points,)) for shape in shapes]
            function(x, *results, points)
            return results

        return run

    return make


def casadi_function(ca, spec, quantity):
    name, n, outputs, scalar, _ = spec
    x = ca.SX.sym("x", n)
    symbols = [x[i] for i in range(n)]
    if quantity == "Hessian":
        f = scalar(ca, *symbols)
        h, g = ca.hessian(f, x)
        results = [f, g, h]
    else:
        f = ca.vertcat(*outputs(ca, *symbols))
        results = [f] if quantity == "value" else [f, ca.jacobian(f, x)]
    # Dense results, as every other engine delivers: a sparse Hessian would
    # write 150 of Rosenbrock's 10,000 entries per point.
    return ca.Function("f", [x], [ca.densify(r) for r in results])


def casadi_engine(ca):
    def make(spec, quantity):
        function = casadi_function(ca, spec, quantity)
        mapped = {}

        def run(chunk):
            points = chunk.shape[1]
            if points not in mapped:
                mapped[points] = function.map(points)
            out = mapped[points](chunk)
            return out if isinstance(out, tuple) else (out,)

        return run

    def prepare(x):
        return ca.DM(x)

    def layout(results, points):
        # A mapped result sits side by side per point: (rows, columns * points).
        arrays = []
        for r in results:
            a = np.asarray(r)
            rows, columns = a.shape[0], a.shape[1] // points
            arrays.append(a.reshape(rows, points, columns).transpose(0, 2, 1))
        return arrays

    return make, prepare, layout


def jax_engine(jax, jnp):
    ns = namespace(jnp, atan="arctan")

    def make(spec, quantity):
        name, n, outputs, scalar, _ = spec

        def f(x):
            return jnp.stack(outputs(ns, *[x[i] for i in range(n)]))

        def s(x):
            return scalar(ns, *[x[i] for i in range(n)])

        if quantity == "value":
            one = lambda x: (f(x),)
        elif quantity == "Jacobian":
            jacobian = jax.jacrev(f) if n > 3 else jax.jacfwd(f)
            one = lambda x: (f(x), jacobian(x))
        else:
            gradient, hessian = jax.grad(s), jax.hessian(s)
            one = lambda x: (s(x), gradient(x), hessian(x))
        batched = jax.jit(jax.vmap(one, in_axes=1, out_axes=-1))
        return lambda x: [r.block_until_ready() for r in batched(x)]

    return make, jnp.asarray, lambda results, points: [np.asarray(r) for r in results]


def symengine_engine(se):
    ns = namespace(se)

    def make(spec, quantity):
        name, n, outputs, scalar, _ = spec
        symbols = se.symbols(f"x0:{n}")
        if quantity == "Hessian":
            f = scalar(ns, *symbols)
            g = [se.diff(f, v) for v in symbols]
            results = [[f], g, [[se.diff(gi, v) for v in symbols] for gi in g]]
        else:
            f = outputs(ns, *symbols)
            results = [f] if quantity == "value" else [f, [[se.diff(fi, v) for v in symbols] for fi in f]]
        function = se.Lambdify(symbols, *results, backend="llvm", cse=True)
        return lambda x: function(x) if len(results) > 1 else [function(x)]

    def layout(results, points):
        return [np.moveaxis(np.asarray(r).reshape(points, -1), 0, -1) for r in results]

    return make, lambda x: np.ascontiguousarray(x.T), layout


# --- running ---


def peers():
    found, notes = {}, []
    try:
        import casadi

        found["CasADi"] = casadi_engine(casadi)
    except ImportError as e:
        notes.append(f"CasADi skipped: {e}")
    try:
        import jax

        jax.config.update("jax_enable_x64", True)
        import jax.numpy as jnp

        found["JAX"] = jax_engine(jax, jnp)
    except ImportError as e:
        notes.append(f"JAX skipped: {e}")
    try:
        import symengine

        found["SymEngine"] = symengine_engine(symengine)
    except ImportError as e:
        notes.append(f"SymEngine skipped: {e}")
    return found, notes


def flat(results, points):
    return np.concatenate([np.asarray(r, dtype=float).reshape(-1, points) for r in results])


def check(name, got, reference):
    scale = np.max(np.abs(reference), axis=1, keepdims=True) + 1e-300
    error = np.max(np.abs(got - reference) / scale)
    if not error < 1e-9:
        sys.exit(f"{name} disagrees with the hand-written C: largest error {error:.3g} of the row's scale")


def best(runs):
    """Best time of each engine over the whole point set; the engines take
    turns, so a slow spell of this shared machine hits them all alike."""
    times = {engine: float("inf") for engine in runs}
    for _ in range(REPEAT):
        for engine, (run, chunks) in runs.items():
            start = time.perf_counter()
            for chunk in chunks:
                run(chunk)
            times[engine] = min(times[engine], time.perf_counter() - start)
    return times


def main():
    library = build_c()
    engines = {
        "zuv kernel": zuv_engine(True),
        "one lane": zuv_engine(True, lanes=1),
        "LIBMVEC": zuv_engine(True, veclib=zuv.VecLib.LIBMVEC),
        "interpreter": zuv_engine(False),
        "C": c_engine(library),
    }
    found, notes = peers()
    rng = np.random.default_rng(0)
    rows = []
    for spec in MODELS:
        name, n, _, _, (low, high) = spec
        for quantity in QUANTITIES:
            total, chunk = POINTS, CHUNK
            if name == "Rosenbrock" and quantity == "Hessian":
                total, chunk = ROSENBROCK_HESSIAN_POINTS, ROSENBROCK_HESSIAN_CHUNK
            chunks = [rng.uniform(low, high, (n, chunk)) for _ in range(total // chunk)]
            runs = {engine: (make(spec, quantity), chunks) for engine, make in engines.items()}
            reference = flat(runs["C"][0](chunks[0]), chunk)
            for engine, (run, _) in runs.items():
                check(f"{engine}, {name} {quantity}", flat(run(chunks[0]), chunk), reference)
            for peer, (make, prepare, layout) in found.items():
                run = make(spec, quantity)
                prepared = [prepare(c) for c in chunks]
                check(f"{peer}, {name} {quantity}", flat(layout(run(prepared[0]), chunk), chunk), reference)
                runs[peer] = (run, prepared)
            rows.append((name, quantity, total, best(runs)))
            del runs, chunks

    per_point = lambda t, total: t / total * 1e9
    peer_names = list(found)
    print("| model | quantity | points | zuv kernel ns/point | C ns/point | kernel / C | one lane / C | LIBMVEC / C"
          " | interpreter / kernel |" + "".join(f" {p} / kernel |" for p in peer_names))
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|" + "---:|" * len(peer_names))
    for name, quantity, total, times in rows:
        kernel, c = times["zuv kernel"], times["C"]
        cells = [name, quantity, f"{total:,}", f"{per_point(kernel, total):.1f}", f"{per_point(c, total):.1f}",
                 f"{kernel / c:.2f}", f"{times['one lane'] / c:.2f}", f"{times['LIBMVEC'] / c:.2f}",
                 f"{times['interpreter'] / kernel:.1f}"]
        cells += [f"{times[p] / kernel:.1f}" for p in peer_names]
        print("| " + " | ".join(cells) + " |")
    print("\nzuv kernel: default options for many points (the host's widest lanes, `veclib` NONE, bit for bit the"
          " interpreter); one lane: `lanes` 1; LIBMVEC: glibc's vector math, within a few ulps. Ratios above 1 mean"
          " the kernel is faster, except in the three columns over C, where below 1 means faster than C.")
    for note in notes:
        print(f"\n{note}")


if __name__ == "__main__":
    main()
