"""Large sparse problems: zuv against CasADi SX, which is the usual choice for them.

  python bench/sparse_problems.py [--quick] [--limit SECONDS] [--only TABLE]

Tables (Markdown), every figure from this run:
- Brusselator, 1-D, two species: model to sparse Jacobian at a point, and one
  sparse Jacobian evaluation, at 1k, 8k and 100k unknowns, zuv tracing scalar
  by scalar and over expression arrays; the growth exponent of the build's CPU
  time from the smallest to the largest size.
- Extended Rosenbrock and ARWHEAD: model to sparse Hessian values at a point,
  peak memory and colours at n = 10^4, 10^5, 10^6, against CasADi SX and, in
  CPU seconds, CasADi MX.
- SciPy's trust-constr on extended Rosenbrock, n = 10^4, fed the sparse
  Hessian by zuv and by CasADi.
Each case runs in a process of its own (so peak memory is its own) under a time
limit (120 s, or --limit); a case that does not finish in it is reported as
such. Builds give CPU seconds beside wall seconds, and the ratios are of CPU
seconds: on a shared machine the wall clock counts other people's work too. --only TABLE runs one table
alone: brusselator, hessian or trust_constr. Both tools' results are checked
against each other. CasADi missing: its columns say so.
"""
import json
import math
import resource
import subprocess
import sys
import time

import numpy as np

QUICK = "--quick" in sys.argv
LIMIT_S = int(sys.argv[sys.argv.index("--limit") + 1]) if "--limit" in sys.argv else 120
ONLY = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None


# ---- Models, once per tool.

def brusselator_zuv(half):
    import _zuv as zuv
    u = [zuv.var(f"u{i:07d}") for i in range(half)]
    v = [zuv.var(f"v{i:07d}") for i in range(half)]
    a, b, alpha = 1.0, 3.0, 0.02
    out = []
    for i in range(half):
        ul, ur = (u[i - 1] if i else 1.0), (u[i + 1] if i + 1 < half else 1.0)
        vl, vr = (v[i - 1] if i else 3.0), (v[i + 1] if i + 1 < half else 3.0)
        uuv = u[i] * u[i] * v[i]
        out.append(a + uuv - (b + 1.0) * u[i] + alpha * (ul - 2.0 * u[i] + ur))
        out.append(b * u[i] - uuv + alpha * (vl - 2.0 * v[i] + vr))
    return out


# The same model over expression arrays, as CasADi builds it over its
# symbolic vectors: the same boundary values, symbols u then v, outputs
# interleaved.
def brusselator_zuv_arrays(half):
    import _zuv as zuv
    u, v = zuv.vector("u", half), zuv.vector("v", half)
    a, b, alpha = 1.0, 3.0, 0.02
    ul, ur = zuv.concatenate([np.array([1.0]), u[:-1]]), zuv.concatenate([u[1:], np.array([1.0])])
    vl, vr = zuv.concatenate([np.array([3.0]), v[:-1]]), zuv.concatenate([v[1:], np.array([3.0])])
    uuv = u * u * v
    fu = a + uuv - (b + 1.0) * u + alpha * (ul - 2.0 * u + ur)
    fv = b * u - uuv + alpha * (vl - 2.0 * v + vr)
    return zuv.stack([fu, fv], axis=1).ravel()


def brusselator_casadi(half):
    import casadi as ca
    u, v = ca.SX.sym("u", half), ca.SX.sym("v", half)
    a, b, alpha = 1.0, 3.0, 0.02
    ul, ur = ca.vertcat(1.0, u[:-1]), ca.vertcat(u[1:], 1.0)
    vl, vr = ca.vertcat(3.0, v[:-1]), ca.vertcat(v[1:], 3.0)
    uuv = u * u * v
    fu = a + uuv - (b + 1.0) * u + alpha * (ul - 2.0 * u + ur)
    fv = b * u - uuv + alpha * (vl - 2.0 * v + vr)
    # Outputs interleaved and symbols u then v, as zuv orders them.
    return ca.vertcat(u, v), ca.reshape(ca.horzcat(fu, fv).T, 2 * half, 1)


def rosenbrock_zuv(n):
    import _zuv as zuv
    x = [zuv.var(f"x{i:07d}") for i in range(n)]
    return sum(100.0 * (x[i + 1] - x[i] ** 2) ** 2 + (1.0 - x[i]) ** 2 for i in range(0, n - 1, 2))


def rosenbrock_casadi(x):
    odd, even = x[0::2], x[1::2]
    return sum1(100.0 * (even - odd ** 2) ** 2 + (1.0 - odd) ** 2)


def arwhead_zuv(n):
    import _zuv as zuv
    x = [zuv.var(f"x{i:07d}") for i in range(n)]
    last = x[-1] ** 2
    return sum((x[i] ** 2 + last) ** 2 - 4.0 * x[i] + 3.0 for i in range(n - 1))


# The same models traced over zuv's expression arrays, as CasADi traces them
# over its symbolic vectors; the sums are balanced trees, so the graphs differ
# from the scalar builds' chains, not the values' structure.
def rosenbrock_zuv_arrays(n):
    import _zuv as zuv
    x = zuv.vector("x", n)
    a, b = x[0::2], x[1::2]
    return np.sum(100.0 * (b - a ** 2) ** 2 + (1.0 - a) ** 2)


def arwhead_zuv_arrays(n):
    import _zuv as zuv
    x = zuv.vector("x", n)
    head = x[:-1]
    return np.sum((head ** 2 + x[-1] ** 2) ** 2 - 4.0 * head + 3.0)


def arwhead_casadi(x):
    head = x[:-1]
    return sum1((head ** 2 + x[-1] ** 2) ** 2 - 4.0 * head + 3.0)


def sum1(e):
    import casadi as ca
    return ca.sum1(e)


def start_point(n):
    x = np.ones(n)
    x[0::2] = -1.2
    return x


# ---- Cases, each run in a child process; they print one JSON line.

def load_library(tool):
    """Imported before the clock starts: loading a library (LLVM's, for zuv) is
    paid once per process, not per model."""
    if tool == "casadi":
        import casadi  # noqa: F401
    else:
        import _zuv  # noqa: F401


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def case_brusselator(tool, unknowns):
    half = unknowns // 2
    x = np.linspace(0.5, 1.5, unknowns)
    load_library(tool)
    t0, c0 = time.perf_counter(), time.process_time()
    if tool in ("zuv", "zuv-arrays"):
        import _zuv as zuv
        model = brusselator_zuv if tool == "zuv" else brusselator_zuv_arrays
        eq = zuv.equation(lambda: model(half))
        indptr, indices = eq.sparsity()
        _, data = eq.sparse(x)
        build, cpu = time.perf_counter() - t0, time.process_time() - c0
        evaluate = min(timed(lambda: eq.sparse(x)) for _ in range(5))
        check = float(np.sum(data * np.arange(1, len(data) + 1)))
    else:
        import casadi as ca
        xs, f = brusselator_casadi(half)
        fun = ca.Function("j", [xs], [ca.jacobian(f, xs)])
        jac = fun(x)
        build, cpu = time.perf_counter() - t0, time.process_time() - c0
        evaluate = min(timed(lambda: fun(x)) for _ in range(5))
        csr = jac.sparse().tocsr()
        csr.sort_indices()
        check = float(np.sum(csr.data * np.arange(1, csr.nnz + 1)))
    return {"build": build, "cpu": cpu, "evaluate": evaluate, "check": check, "mb": peak_mb()}


def case_hessian(model, tool, n):
    x = start_point(n)
    load_library(tool)
    t0, c0 = time.perf_counter(), time.process_time()
    if tool in ("zuv", "zuv-arrays"):
        import _zuv as zuv
        models = {("zuv", "rosenbrock"): rosenbrock_zuv, ("zuv", "arwhead"): arwhead_zuv,
                  ("zuv-arrays", "rosenbrock"): rosenbrock_zuv_arrays, ("zuv-arrays", "arwhead"): arwhead_zuv_arrays}
        build_model = models[tool, model]
        eq = zuv.equation(lambda: build_model(n))
        indptr, indices = eq.sparsity(want=zuv.Want.HESSIAN)
        _, _, data = eq.sparse(x, want=zuv.Want.HESSIAN)
        seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
        colors = eq.hessian_colors
        check = float(np.sum(np.abs(data)))
        nnz = len(data)
    else:
        import casadi as ca
        # MX keeps the model's vector operations as they are; SX expands them to scalars, as zuv does.
        xs = (ca.MX if tool == "casadi-mx" else ca.SX).sym("x", n)
        f = (rosenbrock_casadi if model == "rosenbrock" else arwhead_casadi)(xs)
        h, _ = ca.hessian(f, xs)
        fun = ca.Function("h", [xs], [h])
        values = fun(x)
        seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
        colors = None
        check = float(np.sum(np.abs(values.nonzeros())))
        nnz = values.nnz()
    return {"seconds": seconds, "cpu": cpu, "mb": peak_mb(), "colors": colors, "check": check, "nnz": nnz}


def case_trust_constr(tool, n):
    from scipy.optimize import minimize
    from scipy.sparse import csr_array
    x0 = start_point(n)
    t0 = time.perf_counter()
    if tool == "zuv":
        import _zuv as zuv
        eq = zuv.equation(lambda: rosenbrock_zuv(n))
        indptr, indices = eq.sparsity(want=zuv.Want.HESSIAN)
        fun = lambda x: eq.jacobian(x)
        hess = lambda x: csr_array((eq.sparse(x, want=zuv.Want.HESSIAN)[2], indices, indptr), shape=(n, n))
    else:
        import casadi as ca
        xs = ca.SX.sym("x", n)
        f = rosenbrock_casadi(xs)
        h, g = ca.hessian(f, xs)
        fg = ca.Function("fg", [xs], [f, g])
        hf = ca.Function("h", [xs], [h])
        fun = lambda x: tuple(np.asarray(r).ravel() if r.numel() > 1 else float(r) for r in fg(x))
        hess = lambda x: hf(x).sparse().tocsr()
    result = minimize(fun, x0, method="trust-constr", jac=True, hess=hess, options={"gtol": 1e-8, "maxiter": 2000})
    return {"seconds": time.perf_counter() - t0, "iterations": result.nit, "f": float(result.fun),
            "mb": peak_mb()}


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


CASES = {"brusselator": case_brusselator, "hessian": case_hessian, "trust_constr": case_trust_constr}


def run(*args):
    """One case in a child process: its JSON result, or why there is none."""
    try:
        done = subprocess.run([sys.executable, __file__, "--case", *map(str, args)], capture_output=True, text=True,
                              timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        return {"failed": f"over {LIMIT_S} s"}
    if done.returncode != 0:
        lines = (done.stderr.strip().splitlines() or ["exit " + str(done.returncode)])
        return {"failed": lines[-1][:60]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def have_casadi():
    try:
        import casadi  # noqa: F401
        return True
    except ImportError:
        return False


def fmt(r, key, unit="s", digits=3):
    if "failed" in r:
        return r["failed"] if unit == "s" else "-"
    v = r[key]
    return "-" if v is None else f"{v:.{digits}f} {unit}".strip()


def ratio(zuv, peer, key):
    if "failed" in zuv or "failed" in peer:
        return "-"
    return f"{peer[key] / zuv[key]:.2f}"


def agree(zuv, peer):
    if "failed" in zuv or "failed" in peer:
        return "-"
    return "yes" if math.isclose(zuv["check"], peer["check"], rel_tol=1e-12) else "NO"


def brusselator_table(casadi_ok, missing):
    sizes = [1000, 8000] if QUICK else [1000, 8000, 100000]
    print("### Brusselator, 1-D, two species: model to sparse Jacobian, then one evaluation\n")
    print("zuv traces the model twice: scalar by scalar in a Python loop, and over expression arrays "
          "(as CasADi over its symbolic vectors).\n")
    print("| unknowns | zuv tracing | zuv build | zuv CPU | CasADi build | CasADi CPU | CasADi/zuv CPU | zuv evaluation "
          "| CasADi evaluation | CasADi/zuv | same values |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    builds = {"scalars": [], "arrays": []}
    for unknowns in sizes:
        c = run("brusselator", "casadi", unknowns) if casadi_ok else missing
        for tool, tracing in (("zuv", "scalars"), ("zuv-arrays", "arrays")):
            z = run("brusselator", tool, unknowns)
            builds[tracing].append(z)
            print(f"| {unknowns} | {tracing} | {fmt(z, 'build')} | {fmt(z, 'cpu')} | {fmt(c, 'build')} | {fmt(c, 'cpu')} "
                  f"| {ratio(z, c, 'cpu')} | "
                  f"{fmt(z, 'evaluate', 's', 5)} | {fmt(c, 'evaluate', 's', 5)} | {ratio(z, c, 'evaluate')} "
                  f"| {agree(z, c)} |", flush=True)
    print()
    for tracing, runs in builds.items():
        if all("failed" not in b for b in (runs[0], runs[-1])):
            exponent = math.log(runs[-1]["cpu"] / runs[0]["cpu"]) / math.log(sizes[-1] / sizes[0])
            print(f"zuv build-time growth exponent ({tracing}, CPU) from {sizes[0]} to {sizes[-1]} unknowns: "
                  f"{exponent:.2f}")


def hessian_table(casadi_ok, missing):
    sizes = [10**4] if QUICK else [10**4, 10**5, 10**6]
    print("\n### Model to sparse Hessian values at a point (wall / CPU seconds)\n")
    print("zuv traces each model twice: scalar by scalar in a Python loop, and over expression arrays "
          "(as CasADi over its symbolic vectors).\n")
    print("| model | n | zuv tracing | zuv | zuv CPU | zuv peak MB | colours | CasADi | CasADi CPU | CasADi peak MB "
          "| CasADi/zuv CPU | MX CPU | MX/zuv CPU | same values |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for model in ("rosenbrock", "arwhead"):
        for n in sizes:
            c = run("hessian", model, "casadi", n) if casadi_ok else missing
            mx = run("hessian", model, "casadi-mx", n) if casadi_ok else missing
            for tool, tracing in (("zuv", "scalars"), ("zuv-arrays", "arrays")):
                z = run("hessian", model, tool, n)
                colors = "-" if "failed" in z else z["colors"]
                print(f"| {model} | {n} | {tracing} | {fmt(z, 'seconds')} | {fmt(z, 'cpu')} | {fmt(z, 'mb', '', 0)} "
                      f"| {colors} | {fmt(c, 'seconds')} | {fmt(c, 'cpu')} | {fmt(c, 'mb', '', 0)} "
                      f"| {ratio(z, c, 'cpu')} | {fmt(mx, 'cpu')} | {ratio(z, mx, 'cpu')} | {agree(z, c)} |", flush=True)


def trust_constr_table(casadi_ok, missing):
    print("\n### scipy.optimize.minimize(method='trust-constr'), extended Rosenbrock, n = 10^4\n")
    print("| fed by | seconds | iterations | final f |")
    print("|---|---|---|---|")
    results = {"zuv": run("trust_constr", "zuv", 10**4)}
    results["CasADi"] = run("trust_constr", "casadi", 10**4) if casadi_ok else missing
    for name, r in results.items():
        if "failed" in r:
            print(f"| {name} | {r['failed']} | - | - |")
        else:
            print(f"| {name} | {r['seconds']:.2f} | {r['iterations']} | {r['f']:.3g} |")
    z, c = results["zuv"], results["CasADi"]
    print(f"\nzuv time / CasADi time: {ratio(c, z, 'seconds')}")


TABLES = {"brusselator": brusselator_table, "hessian": hessian_table, "trust_constr": trust_constr_table}


def main():
    casadi_ok = have_casadi()
    missing = {"failed": "CasADi not installed"}
    for name, table in TABLES.items():
        if ONLY in (None, name):
            table(casadi_ok, missing)


if __name__ == "__main__":
    if "--case" in sys.argv:
        name, *rest = sys.argv[sys.argv.index("--case") + 1:]
        args = [int(a) if a.isdigit() else a for a in rest]
        print(json.dumps(CASES[name](*args)))
    else:
        main()
