"""Building models over vectors: expression arrays against the scalar trace
and against CasADi SX/MX and JAX, at n = 10^4, 10^5 and 10^6.

Two models:

- rosenbrock: the extended Rosenbrock function of n symbols, one output,
  sum over i of 100 (x[2i+1] - x[2i]**2)**2 + (1 - x[2i])**2;
- brusselator: a 1-D Brusselator, 2 x n/2 species values on a ring, n
  outputs (reaction plus diffusion of each species).

For each engine and size, in a fresh process: the trace (model to equation,
or to the peer's expression), then model to derivatives ready (the gradient
at a point for rosenbrock, the Jacobian program for brusselator: zuv builds
its sparse Jacobian program, CasADi its sparse Jacobian function, JAX
compiles a Jacobian-vector product, since its dense Jacobian would be n^2),
and the peak resident memory of the process. The scalar trace runs up to
10^5 (10^6 would take minutes) unless named with --engines. Ratios are per
element, from this one run; the CPU time of the trace beside its wall time,
which a loaded machine stretches. --sizes, --engines and --models pick a part.
"""
import argparse
import importlib.util
import json
import os
import resource
import subprocess
import sys
import time

SIZES = [10_000, 100_000, 1_000_000]
SCALAR_LIMIT = 100_000
LIMIT_S = 300  # per engine and size
# NumPy's BLAS threads spin for a while after import: their CPU time would
# count against whichever trace runs then.
CHILD_ENV = dict(os.environ, OPENBLAS_NUM_THREADS="1")


def rosenbrock_zuv(zuv, np, n, arrays):
    if arrays:
        def model():
            x = zuv.vector("x", n)
            a, b = x[0::2], x[1::2]
            return np.sum(100.0 * (b - a ** 2) ** 2 + (1.0 - a) ** 2)
    else:
        width = len(str(n - 1))

        def model():
            x = [zuv.var(f"x_{i:0{width}d}") for i in range(n)]
            terms = [100.0 * (x[i + 1] - x[i] ** 2) ** 2 + (1.0 - x[i]) ** 2 for i in range(0, n, 2)]
            return sum(terms[1:], terms[0])
    return model


def brusselator_zuv(zuv, np, n, arrays):
    m = n // 2
    a, b, alpha = 1.0, 3.0, 0.02
    if arrays:
        def model():
            y = zuv.vector("y", n)
            u, v = y[:m], y[m:]
            lap = lambda w: zuv.concatenate([w[-1:], w[:-1]]) - 2.0 * w + zuv.concatenate([w[1:], w[:1]])
            uuv = u * u * v
            return zuv.concatenate([a + uuv - (b + 1.0) * u + alpha * lap(u), b * u - uuv + alpha * lap(v)])
    else:
        width = len(str(n - 1))

        def model():
            y = [zuv.var(f"y_{i:0{width}d}") for i in range(n)]
            u, v = y[:m], y[m:]
            lap = lambda w, i: w[i - 1] - 2.0 * w[i] + w[(i + 1) % m]
            du = [a + u[i] * u[i] * v[i] - (b + 1.0) * u[i] + alpha * lap(u, i) for i in range(m)]
            dv = [b * u[i] - u[i] * u[i] * v[i] + alpha * lap(v, i) for i in range(m)]
            return du + dv
    return model


def run_zuv(model_name, n, arrays):
    import numpy as np
    import _zuv as zuv
    build = {"rosenbrock": rosenbrock_zuv, "brusselator": brusselator_zuv}[model_name](zuv, np, n, arrays)
    start, cpu = time.perf_counter(), time.process_time()
    eq = zuv.equation(build)
    traced, traced_cpu = time.perf_counter(), time.process_time()
    if model_name == "rosenbrock":
        eq.gradient(np.full(n, 0.5))
    else:
        eq.nodes(want=zuv.Want.JACOBIAN)
    ready = time.perf_counter()
    return traced - start, ready - start, traced_cpu - cpu


def run_casadi(model_name, n, kind):
    import casadi as ca
    sym = getattr(ca, kind)
    start, cpu = time.perf_counter(), time.process_time()
    y = sym.sym("y", n)
    if model_name == "rosenbrock":
        a, b = y[0::2], y[1::2]
        f = ca.sum1(100.0 * (b - a ** 2) ** 2 + (1.0 - a) ** 2)
        traced, traced_cpu = time.perf_counter(), time.process_time()
        ca.Function("g", [y], [ca.gradient(f, y)])(0.5 * ca.DM.ones(n))
    else:
        m = n // 2
        u, v = y[:m], y[m:]
        lap = lambda w: ca.vertcat(w[m - 1], w[: m - 1]) - 2.0 * w + ca.vertcat(w[1:], w[0])
        uuv = u * u * v
        f = ca.vertcat(1.0 + uuv - 4.0 * u + 0.02 * lap(u), 3.0 * u - uuv + 0.02 * lap(v))
        traced, traced_cpu = time.perf_counter(), time.process_time()
        ca.Function("J", [y], [ca.jacobian(f, y)])
    ready = time.perf_counter()
    return traced - start, ready - start, traced_cpu - cpu


def run_jax(model_name, n):
    import jax
    import jax.numpy as jnp
    jax.config.update("jax_enable_x64", True)
    x = jnp.full(n, 0.5)
    start = time.perf_counter()
    if model_name == "rosenbrock":
        f = lambda y: jnp.sum(100.0 * (y[1::2] - y[0::2] ** 2) ** 2 + (1.0 - y[0::2]) ** 2)
        traced = time.perf_counter()
        jax.block_until_ready(jax.jit(jax.grad(f))(x))
    else:
        m = n // 2

        def f(y):
            u, v = y[:m], y[m:]
            lap = lambda w: jnp.roll(w, 1) - 2.0 * w + jnp.roll(w, -1)
            uuv = u * u * v
            return jnp.concatenate([1.0 + uuv - 4.0 * u + 0.02 * lap(u), 3.0 * u - uuv + 0.02 * lap(v)])
        traced = time.perf_counter()
        jax.block_until_ready(jax.jit(lambda y, d: jax.jvp(f, (y,), (d,)))(x, x))
    ready = time.perf_counter()
    return traced - start, ready - start, None


def child(engine, model_name, n):
    if engine == "zuv arrays":
        times = run_zuv(model_name, n, True)
    elif engine == "zuv scalar":
        times = run_zuv(model_name, n, False)
    elif engine.startswith("CasADi"):
        times = run_casadi(model_name, n, engine.split()[1])
    else:
        times = run_jax(model_name, n)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"trace": times[0], "ready": times[1], "trace_cpu": times[2], "peak_mb": peak}))


def measure(engine, model_name, n):
    try:
        done = subprocess.run([sys.executable, __file__, engine, model_name, str(n)], capture_output=True, text=True,
                              timeout=LIMIT_S, env=CHILD_ENV)
    except subprocess.TimeoutExpired:
        return None, f"over {LIMIT_S} s"
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"
    return json.loads(done.stdout.strip().splitlines()[-1]), None


# Found, not imported: a child reports this process's peak memory when it is the
# larger, and the peers' threads would run beside the children.
def available(module):
    return importlib.util.find_spec(module) is not None


def main():
    parser = argparse.ArgumentParser(description="Traces over arrays against the scalar trace and the peers.")
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES, help="element counts (default: all three)")
    parser.add_argument("--engines", nargs="+", help='engines by name, e.g. "zuv arrays" "zuv scalar" (default: all)')
    parser.add_argument("--models", nargs="+", default=["rosenbrock", "brusselator"], choices=["rosenbrock", "brusselator"])
    options = parser.parse_args()
    engines = ["zuv arrays", "zuv scalar"]
    notes = []
    for peer, module in [("CasADi SX", "casadi"), ("CasADi MX", "casadi"), ("JAX", "jax")]:
        if available(module):
            engines.append(peer)
        else:
            notes.append(f"{peer} skipped: {module} is not installed")
    if options.engines:
        engines = [engine for engine in engines if engine in options.engines]
    for model_name in options.models:
        print(f"### {model_name}\n")
        print("| n | engine | trace s | ns per element | CPU ns per element | to derivatives ready s | peak MB | "
              "ready / zuv arrays |")
        print("|---|---|---|---|---|---|---|---|")
        for n in options.sizes:
            base = None
            for engine in engines:
                if engine == "zuv scalar" and n > SCALAR_LIMIT and options.engines is None:
                    continue
                result, failure = measure(engine, model_name, n)
                if result is None:
                    print(f"| {n:,} | {engine} | failed: {failure} | | | | | |")
                    continue
                if engine == "zuv arrays":
                    base = result
                ratio = f"{result['ready'] / base['ready']:.2f}" if base else ""
                per = f"{result['trace'] / n * 1e9:.0f}" if engine != "JAX" else "(traced inside jit)"
                cpu = f"{result['trace_cpu'] / n * 1e9:.0f}" if result["trace_cpu"] is not None else ""
                if engine == "zuv scalar" and base:
                    cpu += f" ({result['trace_cpu'] / base['trace_cpu']:.1f}x the array trace)"
                print(f"| {n:,} | {engine} | {result['trace']:.3f} | {per} | {cpu} | {result['ready']:.3f} | "
                      f"{result['peak_mb']:.0f} | {ratio} |")
        print()
    for note in notes:
        print(f"- {note}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and not sys.argv[1].startswith("-"):
        child(sys.argv[1], sys.argv[2], int(sys.argv[3]))
    else:
        main()
