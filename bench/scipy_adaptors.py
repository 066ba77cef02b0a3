"""The package's adaptors against the same work done by hand and against CasADi.

  python bench/scipy_adaptors.py

Tables (Markdown), every figure from this run:
- SciPy's trust-constr on extended Rosenbrock, n = 10^4: the objective fed by
  zuv.scipy.Objective, by hand as the README shows (one evaluation for value
  and gradient, another for the Hessian), and by CasADi SX; seconds of the
  solve and the number of evaluations of the model.
- solve_ivp (BDF) on a 1-D Brusselator with 1,000 unknowns: zuv.scipy.RightHandSide,
  by hand, and CasADi SX, each with its sparse Jacobian.
- zuv.dask: the Jacobian of a small model at 10^6 points, by one call, chunk
  by chunk on this process's threads and on a local cluster of two worker
  processes.
CasADi missing: its rows say so.
"""
import time

import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import minimize
from scipy.sparse import csr_array

import zuv
import zuv.scipy

try:
    import casadi as ca
except ImportError:
    ca = None

ROSENBROCK = 10**4
BRUSSELATOR = 500  # grid points: twice as many unknowns


class Counting:
    """Forwards to an equation and counts the calls that evaluate it."""

    def __init__(self, eq):
        self.eq, self.calls = eq, 0

    def __getattr__(self, name):
        method = getattr(self.eq, name)
        if name not in ("jacobian", "hessian", "sparse", "hvp", "gradient"):
            return method

        def counted(*args, **keywords):
            self.calls += 1
            return method(*args, **keywords)

        return counted

    def __call__(self, x):
        self.calls += 1
        return self.eq(x)


def row(*cells):
    print("| " + " | ".join(str(c) for c in cells) + " |")


def table(title, *headers):
    print(f"\n### {title}\n")
    row(*headers)
    row(*["---"] * len(headers))


def rosenbrock():
    x = zuv.vector("x", ROSENBROCK)
    a, b = x[0::2], x[1::2]
    return np.sum(100.0 * (b - a**2) ** 2 + (1.0 - a) ** 2)


def solve(fun, jac, hess):
    x0 = np.tile([-1.2, 1.0], ROSENBROCK // 2)
    t0 = time.perf_counter()
    result = minimize(fun, x0, jac=jac, hess=hess, method="trust-constr", options={"gtol": 1e-8, "maxiter": 2000})
    return time.perf_counter() - t0, result


def trust_constr():
    table("trust-constr, extended Rosenbrock, n = 10^4",
          "fed by", "solve s", "ratio to by hand", "iterations", "model evaluations", "f*")
    eq = zuv.equation(rosenbrock)
    by_hand = Counting(eq)
    indptr, indices = eq.sparsity(want=zuv.Want.HESSIAN)
    n = ROSENBROCK
    hess = lambda x: csr_array((by_hand.sparse(x, want=zuv.Want.HESSIAN)[2], indices, indptr), shape=(n, n))  # noqa: E731
    base, result = solve(by_hand.jacobian, True, hess)
    row("by hand (README)", f"{base:.2f}", "1.00", result.nit, by_hand.calls, f"{result.fun:.3g}")
    counting = Counting(eq)
    objective = zuv.scipy.Objective(counting)
    seconds, result = solve(objective.fun, objective.jac, objective.hess)
    row("zuv.scipy.Objective", f"{seconds:.2f}", f"{seconds / base:.2f}", result.nit, counting.calls,
        f"{result.fun:.3g}")
    if ca is None:
        row("CasADi SX", "not installed", "", "", "", "")
        return
    xs = ca.SX.sym("x", n)
    f = ca.sum1(100.0 * (xs[1::2] - xs[0::2] ** 2) ** 2 + (1.0 - xs[0::2]) ** 2)
    h, g = ca.hessian(f, xs)
    fg, hf = ca.Function("fg", [xs], [f, g]), ca.Function("h", [xs], [h])
    seconds, result = solve(lambda x: (float(fg(x)[0]), np.asarray(fg(x)[1]).ravel()), True,
                            lambda x: hf(x).sparse().tocsr())
    row("CasADi SX", f"{seconds:.2f}", f"{seconds / base:.2f}", result.nit, "", f"{result.fun:.3g}")


def brusselator():
    u, v = zuv.vector("u", BRUSSELATOR), zuv.vector("v", BRUSSELATOR)
    ul, ur = zuv.concatenate([[1.0], u[:-1]]), zuv.concatenate([u[1:], [1.0]])
    vl, vr = zuv.concatenate([[3.0], v[:-1]]), zuv.concatenate([v[1:], [3.0]])
    return zuv.concatenate([1.0 + u * u * v - 4.0 * u + 0.02 * (ul - 2.0 * u + ur),
                            3.0 * u - u * u * v + 0.02 * (vl - 2.0 * v + vr)])


def integrate(fun, jac):
    y0 = np.concatenate([1.0 + np.sin(np.linspace(0.0, np.pi, BRUSSELATOR)), np.full(BRUSSELATOR, 3.0)])
    t0 = time.perf_counter()
    result = solve_ivp(fun, (0.0, 10.0), y0, method="BDF", jac=jac)
    assert result.status == 0
    return time.perf_counter() - t0, result


def ode():
    table("solve_ivp (BDF), Brusselator, 1,000 unknowns, sparse Jacobian",
          "right-hand side", "solve s", "ratio to by hand", "steps", "f evaluations", "Jacobians")
    eq = zuv.equation(brusselator)
    indptr, indices = eq.sparsity()
    shape = (eq.outputs, eq.arity)
    jac = lambda t, y: csr_array((eq.sparse(y)[1], indices, indptr), shape=shape)  # noqa: E731
    base, result = integrate(lambda t, y: eq(y), jac)
    row("by hand (README)", f"{base:.2f}", "1.00", result.t.size, result.nfev, result.njev)
    rhs = zuv.scipy.RightHandSide(eq, order=["u", "v"])
    seconds, result = integrate(rhs, rhs.jac)
    row("zuv.scipy.RightHandSide", f"{seconds:.2f}", f"{seconds / base:.2f}", result.t.size, result.nfev,
        result.njev)
    if ca is None:
        row("CasADi SX", "not installed", "", "", "", "")
        return
    u, v = ca.SX.sym("u", BRUSSELATOR), ca.SX.sym("v", BRUSSELATOR)
    ul, ur = ca.vertcat(1.0, u[:-1]), ca.vertcat(u[1:], 1.0)
    vl, vr = ca.vertcat(3.0, v[:-1]), ca.vertcat(v[1:], 3.0)
    y = ca.vertcat(u, v)
    f = ca.vertcat(1.0 + u * u * v - 4.0 * u + 0.02 * (ul - 2.0 * u + ur),
                   3.0 * u - u * u * v + 0.02 * (vl - 2.0 * v + vr))
    ff, jf = ca.Function("f", [y], [f]), ca.Function("j", [y], [ca.jacobian(f, y)])
    seconds, result = integrate(lambda t, x: np.asarray(ff(x)).ravel(), lambda t, x: jf(x).sparse().tocsr())
    row("CasADi SX", f"{seconds:.2f}", f"{seconds / base:.2f}", result.t.size, result.nfev, result.njev)


def distributed():
    import dask
    import dask.array as da
    from dask.distributed import Client, LocalCluster

    import zuv.dask

    table("zuv.dask: Jacobian of a 2-symbol, 2-output model at 10^6 points, chunks of 10^5",
          "evaluated by", "seconds", "ratio to one call")
    eq = zuv.equation(lambda: [zuv.exp(-zuv.var("x") ** 2) * zuv.sin(zuv.var("y")), zuv.var("x") * zuv.var("y")])
    # Points made where they are used, as data read by the workers would be.
    points = da.random.default_rng(0).random((2, 10**6), chunks=(2, 10**5))
    x = points.compute()
    expected = eq.jacobian(x)
    t0 = time.perf_counter()
    eq.jacobian(x)
    base = time.perf_counter() - t0
    row("one call", f"{base:.3f}", "1.00")

    def timed(scheduler):
        t0 = time.perf_counter()
        got = dask.compute(*zuv.dask.jacobian(eq, points), scheduler=scheduler)
        assert all(a.tobytes() == b.tobytes() for a, b in zip(got, expected))
        return time.perf_counter() - t0

    # The better of two runs: the first also brings the workers the equation and imports.
    seconds = min(timed("threads") for _ in range(2))
    row("zuv.dask, threads of this process", f"{seconds:.3f}", f"{seconds / base:.2f}")
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None,
                      silence_logs=50) as cluster, Client(cluster) as client:
        seconds = min(timed(client.get) for _ in range(2))
    row("zuv.dask, local cluster of 2 processes", f"{seconds:.3f}", f"{seconds / base:.2f}")


if __name__ == "__main__":
    trust_constr()
    ode()
    distributed()
