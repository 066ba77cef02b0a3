import numpy as np
import pytest

import _zuv as zuv

pytest.importorskip("scipy")
import zuv.scipy as zscipy  # noqa: E402
from scipy.integrate import solve_ivp  # noqa: E402
from scipy.optimize import Bounds, least_squares, minimize  # noqa: E402

HS71_OPTIMUM = 17.0140173
HS71_X = [1.0, 4.7429994, 3.8211503, 1.3794082]


def hs71_objective():
    x1, x2, x3, x4 = (zuv.var(f"x{i}") for i in range(1, 5))
    return x1 * x4 * (x1 + x2 + x3) + x3


def hs71_product():
    return zuv.var("x1") * zuv.var("x2") * zuv.var("x3") * zuv.var("x4")


def hs71_sphere():
    return sum(zuv.var(f"x{i}") ** 2 for i in range(1, 5))


def hs71_constraints_trust(order):
    return [zscipy.nonlinear_constraint(zuv.equation(hs71_product), 25.0, np.inf, order=order),
            zscipy.nonlinear_constraint(zuv.equation(hs71_sphere), 40.0, 40.0, order=order)]


def hs71_constraints_one(order):
    both = zuv.equation(lambda: [hs71_product(), hs71_sphere()])
    return [zscipy.nonlinear_constraint(both, [25.0, 40.0], [np.inf, 40.0], order=order)]


def hs71_constraints_slsqp(order):
    both = zscipy.VectorFunction(zuv.equation(lambda: [hs71_product(), hs71_sphere()]), order=order, sparse=False)
    return [{"type": "ineq", "fun": lambda x: both.fun(x)[0] - 25.0, "jac": lambda x: both.jac(x)[0]},
            {"type": "eq", "fun": lambda x: both.fun(x)[1] - 40.0, "jac": lambda x: both.jac(x)[1]}]


@pytest.mark.parametrize("method, constraints, sparse", [
    ("trust-constr", hs71_constraints_trust, True),
    ("trust-constr", hs71_constraints_one, True),
    ("trust-constr", hs71_constraints_one, False),
    ("SLSQP", hs71_constraints_slsqp, False),
])
def test_hs71_reaches_the_published_optimum(method, constraints, sparse):
    objective = zscipy.Objective(zuv.equation(hs71_objective), sparse=sparse)
    hess = objective.hess if method == "trust-constr" else None
    options = {"xtol": 1e-12, "gtol": 1e-12} if method == "trust-constr" else {"ftol": 1e-12}
    result = minimize(objective.fun, [1.0, 5.0, 5.0, 1.0], jac=objective.jac, hess=hess, method=method,
                      constraints=constraints(objective.order), bounds=Bounds(1.0, 5.0), options=options)
    assert result.fun == pytest.approx(HS71_OPTIMUM, abs=1e-6)
    np.testing.assert_allclose(result.x, HS71_X, atol=1e-5)


def rosenbrock():
    a, b = zuv.var("a"), zuv.var("b")
    return (1.0 - a) ** 2 + 100.0 * (b - a * a) ** 2


@pytest.mark.parametrize("method, sparse, uses", [
    ("BFGS", True, ("value_and_grad",)),
    ("Newton-CG", True, ("fun", "jac", "hessp")),
    ("trust-exact", False, ("fun", "jac", "hess")),
    ("trust-constr", True, ("fun", "jac", "hess")),
])
def test_rosenbrock_by_each_kind_of_method(method, sparse, uses):
    objective = zscipy.Objective(zuv.equation(rosenbrock), sparse=sparse)
    if uses == ("value_and_grad",):
        result = minimize(objective.value_and_grad, [-1.2, 1.0], jac=True, method=method, options={"gtol": 1e-10})
    else:
        fun, *derivatives = (getattr(objective, name) for name in uses)
        keywords = dict(zip(uses[1:], derivatives))
        result = minimize(fun, [-1.2, 1.0], method=method, **keywords)
    np.testing.assert_allclose(result.x, [1.0, 1.0], atol=1e-4)


def test_extended_rosenbrock_with_a_sparse_hessian():
    n = 1000

    def model():
        x = zuv.vector("x", n)
        a, b = x[0::2], x[1::2]
        return np.sum(100.0 * (b - a**2) ** 2 + (1.0 - a) ** 2)

    objective = zscipy.Objective(zuv.equation(model), order=["x"])
    assert objective.order == [f"x_{i:03d}" for i in range(n)]
    assert objective.hess_sparsity.nnz == 2 * n  # two diagonals and the coupling of each pair
    result = minimize(objective.fun, np.tile([-1.2, 1.0], n // 2), jac=objective.jac, hess=objective.hess,
                      method="trust-constr", options={"gtol": 1e-10})
    assert result.fun < 1e-12
    np.testing.assert_allclose(result.x, 1.0, atol=1e-6)


def brusselator(size):
    # Natural names: sorted, u10 comes before u2, so the adaptor is given the state's order.
    def model():
        u = [zuv.var(f"u{i}") for i in range(size)]
        v = [zuv.var(f"v{i}") for i in range(size)]
        du, dv = [], []
        for i in range(size):
            ul, ur = (u[i - 1] if i else 1.0), (u[i + 1] if i + 1 < size else 1.0)
            vl, vr = (v[i - 1] if i else 3.0), (v[i + 1] if i + 1 < size else 3.0)
            du.append(1.0 + u[i] * u[i] * v[i] - 4.0 * u[i] + 0.02 * (ul - 2.0 * u[i] + ur))
            dv.append(3.0 * u[i] - u[i] * u[i] * v[i] + 0.02 * (vl - 2.0 * v[i] + vr))
        return du + dv

    def numpy_rhs(t, y):
        u, v = y[:size], y[size:]
        ul, ur = np.concatenate(([1.0], u[:-1])), np.concatenate((u[1:], [1.0]))
        vl, vr = np.concatenate(([3.0], v[:-1])), np.concatenate((v[1:], [3.0]))
        return np.concatenate([1.0 + u * u * v - 4.0 * u + 0.02 * (ul - 2.0 * u + ur),
                               3.0 * u - u * u * v + 0.02 * (vl - 2.0 * v + vr)])

    return model, numpy_rhs


@pytest.mark.parametrize("size, sparse", [(200, True), (20, False)])
def test_brusselator_with_solve_ivp_matches_a_numpy_right_hand_side(size, sparse):
    model, numpy_rhs = brusselator(size)
    names = [f"u{i}" for i in range(size)] + [f"v{i}" for i in range(size)]
    rhs = zscipy.RightHandSide(zuv.equation(model), order=names, sparse=sparse)
    y0 = np.concatenate([1.0 + np.sin(np.linspace(0.0, np.pi, size)), np.full(size, 3.0)])
    np.testing.assert_allclose(rhs(0.0, y0), numpy_rhs(0.0, y0), rtol=1e-14, atol=1e-14)
    ours = solve_ivp(rhs, (0.0, 10.0), y0, method="BDF", jac=rhs.jac, rtol=1e-8, atol=1e-10)
    theirs = solve_ivp(numpy_rhs, (0.0, 10.0), y0, method="BDF", jac_sparsity=rhs.jac_sparsity,
                       rtol=1e-8, atol=1e-10)
    assert ours.status == 0 and theirs.status == 0
    np.testing.assert_allclose(ours.y[:, -1], theirs.y[:, -1], rtol=1e-6)
    assert ours.njev < ours.nfev  # the Jacobian came from the adaptor, not from differences


def test_least_squares_with_a_sparse_jacobian():
    n = 500

    def residuals():  # the extended Rosenbrock function as a sum of squares
        x = zuv.vector("x", n)
        a, b = x[0::2], x[1::2]
        return zuv.concatenate([10.0 * (b - a**2), 1.0 - a])

    r = zscipy.VectorFunction(zuv.equation(residuals))
    assert r.jac_sparsity.nnz == 3 * n // 2
    result = least_squares(r.fun, np.tile([-1.2, 1.0], n // 2), jac=r.jac, jac_sparsity=None)
    assert result.cost < 1e-20
    np.testing.assert_allclose(result.x, 1.0, atol=1e-9)


# Natural names whose sorted order (u1, u10, u2) is not the solver's; p is held
# fixed and t is the time of the ODE.
def ordered_model():
    u1, u2, u10, p, t = (zuv.var(s) for s in ("u1", "u2", "u10", "p", "t"))
    return [u1 * u2 * zuv.sin(u10) + p * u2 * u2 + t * u1,
            zuv.exp(u1 * p) + u10 * u10 * u2 - t,
            u2 * u10 + t * t]


ORDER = ["u1", "u2", "u10"]
X = np.array([0.3, -1.1, 0.7])
T, P = 0.25, 1.5


def direct_point(eq, x, t=T):
    point = {"u1": x[0], "u2": x[1], "u10": x[2], "p": P, "t": t}
    return np.array([point[s] for s in eq.symbols])


def test_vector_function_and_right_hand_side_equal_the_direct_methods_bit_for_bit():
    eq = zuv.equation(ordered_model)
    columns = [eq.symbols.index(s) for s in ORDER]
    point = direct_point(eq, X)
    value, jacobian = eq.jacobian(point)

    rhs = zscipy.RightHandSide(eq, order=ORDER, time="t", params={"p": P})
    assert rhs(T, X).tobytes() == eq(point).tobytes()
    assert rhs.jac(T, X).toarray().tobytes() == jacobian[:, columns].tobytes()
    assert zscipy.RightHandSide(eq, order=ORDER, time="t", params={"p": P}, sparse=False).jac(T, X).tobytes() \
        == jacobian[:, columns].tobytes()
    many = np.stack([X, X + 1.0], axis=1)
    assert rhs(T, many).tobytes() == np.stack([eq(point), eq(direct_point(eq, X + 1.0))], axis=1).tobytes()

    f = zscipy.VectorFunction(eq, order=ORDER + ["t"], params={"p": P})
    x = np.append(X, T)
    w = np.array([0.5, -2.0, 3.0])
    assert f.fun(x).tobytes() == value.tobytes()
    assert f.jac(x).toarray().tobytes() == jacobian[:, columns + [eq.symbols.index("t")]].tobytes()
    weighted = eq.sparse(point, want=zuv.Want.HESSIAN, weights=w)[2]
    indptr, indices = eq.sparsity(want=zuv.Want.HESSIAN)
    dense = np.zeros((eq.arity, eq.arity))
    dense[np.repeat(np.arange(eq.arity), np.diff(indptr)), indices] = weighted
    keep = columns + [eq.symbols.index("t")]
    assert f.hess(x, w).toarray().tobytes() == dense[np.ix_(keep, keep)].tobytes()
    np.testing.assert_allclose(f.hess(x, w).toarray(), np.einsum("i,ijk->jk", w, eq.hessian(point)[2])[np.ix_(keep, keep)],
                               rtol=1e-14)


def objective_model():
    u1, u2, u10, p = (zuv.var(s) for s in ("u1", "u2", "u10", "p"))
    return u1 * u2 * zuv.sin(u10) + p * u2 * u2 * u1 + zuv.exp(u10 * p)


def test_objective_equals_the_direct_methods_bit_for_bit():
    eq = zuv.equation(objective_model)
    columns = [eq.symbols.index(s) for s in ORDER]
    point = np.array([{"u1": X[0], "u2": X[1], "u10": X[2], "p": P}[s] for s in eq.symbols])
    value, gradient, hessian = eq.hessian(point)
    direction = np.array([1.0, -0.5, 2.0])
    eq_direction = np.zeros(eq.arity)
    eq_direction[columns] = direction

    for sparse in (True, False):
        objective = zscipy.Objective(eq, order=ORDER, params={"p": P}, sparse=sparse)
        assert objective.fun(X) == value
        assert objective.jac(X).tobytes() == gradient[columns].tobytes()
        hess = objective.hess(X)
        assert (hess.toarray() if sparse else hess).tobytes() == hessian[np.ix_(columns, columns)].tobytes()
        assert objective.hessp(X, direction).tobytes() == eq.hvp(point, eq_direction)[2][columns].tobytes()
    assert objective.value_and_grad(X)[1].tobytes() == gradient[columns].tobytes()


class Counting:
    """Forwards to an equation and counts the evaluating calls."""

    def __init__(self, eq):
        self.eq, self.calls = eq, []

    def __getattr__(self, name):
        attribute = getattr(self.eq, name)
        if name in ("jacobian", "hessian", "sparse", "hvp", "gradient"):
            self.calls.append(name)
        return attribute

    def __call__(self, x):
        self.calls.append("value")
        return self.eq(x)


def test_one_evaluation_per_point_computes_what_the_solver_has_asked_for():
    counting = Counting(zuv.equation(rosenbrock))
    objective = zscipy.Objective(counting)
    x, y = np.array([-1.2, 1.0]), np.array([0.5, 0.5])
    objective.fun(x), objective.jac(x), objective.hess(x)
    assert counting.calls == ["value", "jacobian", "sparse"]
    counting.calls.clear()
    first = objective.fun(y)
    gradient, hessian = objective.jac(y), objective.hess(y)  # same point: no further evaluation
    objective.fun(x.copy())  # an earlier point, still kept
    assert counting.calls == ["sparse"]
    hessian.data[:] = 0.0
    gradient[:] = 0.0  # callers own what they get
    assert objective.fun(y) == first and objective.hess(y).toarray().all() and objective.jac(y).any()
    assert counting.calls == ["sparse"]


@pytest.mark.parametrize("make, message", [
    (lambda eq: zscipy.Objective(eq, order=["u1", "u2"], params={"p": 1.0}), "symbols 'u10' are neither in order"),
    (lambda eq: zscipy.Objective(eq, order=["u1", "u2", "u2", "u10"], params={"p": 1.0}), "names 'u2' more than once"),
    (lambda eq: zscipy.Objective(eq, params={"q": 1.0}), "'q' not among the equation's symbols"),
    (lambda eq: zscipy.Objective(eq, order=ORDER + ["p"], params={"p": 1.0}), "'p' given both in order and as"),
    (lambda eq: zscipy.RightHandSide(eq, params={"p": 1.0}), "1 outputs for 3 state variables"),
    (lambda eq: zscipy.Objective(zuv.equation(ordered_model)), "an objective has one output; this equation has 3"),
    (lambda eq: zscipy.Objective(eq, params={"p": 1.0}).fun([1.0, 2.0]), r"expected 3 variables .* got shape \(2,\)"),
])
def test_refusals_name_what_is_wrong(make, message):
    with pytest.raises(ValueError, match=message):
        make(zuv.equation(objective_model))


def test_order_by_base_name_and_variables_the_equation_does_not_use():
    def model():
        x, y = zuv.vector("x", 3), zuv.var("y")
        return y * x[0] + x[2] * x[2]

    eq = zuv.equation(model)
    objective = zscipy.Objective(eq, order=["y", "x", "z"])
    assert objective.order == ["y", "x_0", "x_1", "x_2", "z"]
    x = np.array([2.0, 3.0, 5.0, 7.0, 11.0])
    assert objective.fun(x) == 2.0 * 3.0 + 7.0 * 7.0
    np.testing.assert_array_equal(objective.jac(x), [3.0, 2.0, 0.0, 14.0, 0.0])
    np.testing.assert_array_equal(objective.hess(x).toarray()[[0, 1, 3], :][:, [0, 1, 3]],
                                  [[0.0, 1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 2.0]])
    assert objective.hess(x).shape == (5, 5)
