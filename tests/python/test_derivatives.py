"""Derivatives against independent references.

Every model is written once as a function of a namespace of math functions:
traced with zuv's module functions, and evaluated with forward-mode dual
numbers (nested for second derivatives) as the reference. Central differences
of zuv's own values check the references themselves.
"""
import math
import random
import types

import numpy as np
import pytest

import _zuv as zuv
from _zuv import equation, var


class Dual:
    """v + d*eps with eps*eps = 0. v and d may themselves be duals (second order)."""

    __slots__ = ("v", "d")

    def __init__(self, v, d=0.0):
        self.v, self.d = v, d

    def __add__(self, o):
        o = lift(o)
        return Dual(self.v + o.v, self.d + o.d)

    __radd__ = __add__

    def __sub__(self, o):
        o = lift(o)
        return Dual(self.v - o.v, self.d - o.d)

    def __rsub__(self, o):
        return lift(o) - self

    def __mul__(self, o):
        o = lift(o)
        return Dual(self.v * o.v, self.d * o.v + self.v * o.d)

    __rmul__ = __mul__

    def __truediv__(self, o):
        o = lift(o)
        return Dual(self.v / o.v, (self.d * o.v - self.v * o.d) / (o.v * o.v))

    def __rtruediv__(self, o):
        return lift(o) / self

    def __pow__(self, o):
        return D.pow(self, o)

    def __rpow__(self, o):
        return D.pow(o, self)

    def __neg__(self):
        return Dual(-self.v, -self.d)

    def __abs__(self):
        return D.abs(self)

    def __lt__(self, o):
        return value(self) < value(o)

    def __le__(self, o):
        return value(self) <= value(o)

    def __gt__(self, o):
        return value(self) > value(o)

    def __ge__(self, o):
        return value(self) >= value(o)


def lift(x):
    return x if isinstance(x, Dual) else Dual(x, 0.0)


def value(x):
    while isinstance(x, Dual):
        x = x.v
    return float(x)


def is_zero(x):
    if isinstance(x, Dual):
        return is_zero(x.v) and is_zero(x.d)
    return x == 0


def unary(f, derivative):
    def g(x):
        if isinstance(x, Dual):
            return Dual(g(x.v), derivative(x.v) * x.d)
        return f(x)
    return g


def sign(x):
    return 1.0 if x > 0 else -1.0 if x < 0 else x - x


def dual_pow(a, b):
    if not isinstance(a, Dual) and not isinstance(b, Dual):
        return math.pow(a, b)
    a, b = lift(a), lift(b)
    p = dual_pow(a.v, b.v)
    d = b.v * dual_pow(a.v, b.v - 1.0) * a.d
    if not is_zero(b.d):
        d = d + p * D.log(a.v) * b.d
    return Dual(p, d)


def dual_atan2(y, x):
    if not isinstance(y, Dual) and not isinstance(x, Dual):
        return math.atan2(y, x)
    y, x = lift(y), lift(x)
    r = x.v * x.v + y.v * y.v
    return Dual(dual_atan2(y.v, x.v), (x.v * y.d - y.v * x.d) / r)


def dual_hypot(a, b):
    if not isinstance(a, Dual) and not isinstance(b, Dual):
        return math.hypot(a, b)
    a, b = lift(a), lift(b)
    h = dual_hypot(a.v, b.v)
    return Dual(h, (a.v * a.d + b.v * b.d) / h)


# The reference namespace: the same names as zuv's math functions.
D = types.SimpleNamespace()
D.neg = lambda x: -x
D.abs = unary(abs, lambda v: D.sign(v))
D.sign = unary(sign, lambda v: 0.0)
D.sin = unary(math.sin, lambda v: D.cos(v))
D.cos = unary(math.cos, lambda v: -D.sin(v))
D.exp = unary(math.exp, lambda v: D.exp(v))
D.tan = unary(math.tan, lambda v: 1.0 + D.tan(v) * D.tan(v))
D.log = unary(math.log, lambda v: 1.0 / v)
D.log10 = unary(math.log10, lambda v: 1.0 / (v * math.log(10.0)))
D.sqrt = unary(math.sqrt, lambda v: 0.5 / D.sqrt(v))
D.cbrt = unary(math.cbrt, lambda v: 1.0 / (3.0 * D.cbrt(v) * D.cbrt(v)))
D.asin = unary(math.asin, lambda v: 1.0 / D.sqrt(1.0 - v * v))
D.acos = unary(math.acos, lambda v: -1.0 / D.sqrt(1.0 - v * v))
D.atan = unary(math.atan, lambda v: 1.0 / (1.0 + v * v))
D.sinh = unary(math.sinh, lambda v: D.cosh(v))
D.cosh = unary(math.cosh, lambda v: D.sinh(v))
D.tanh = unary(math.tanh, lambda v: 1.0 - D.tanh(v) * D.tanh(v))
D.asinh = unary(math.asinh, lambda v: 1.0 / D.sqrt(v * v + 1.0))
D.acosh = unary(math.acosh, lambda v: 1.0 / D.sqrt(v * v - 1.0))
D.atanh = unary(math.atanh, lambda v: 1.0 / (1.0 - v * v))
D.erf = unary(math.erf, lambda v: 2.0 / math.sqrt(math.pi) * D.exp(-v * v))
D.add = lambda a, b: a + b
D.mul = lambda a, b: a * b
D.div = lambda a, b: a / b
D.pow = dual_pow
D.atan2 = dual_atan2
D.hypot = dual_hypot
D.max = lambda a, b: a if value(a) > value(b) else b
D.min = lambda a, b: a if value(a) < value(b) else b
D.select = lambda c, t, f: t if value(c) != 0 else f


# name, symbols, sampling range of every symbol, model(ns, *symbols) -> output or list of outputs.
# Ranges keep points inside every domain and away from kinks and branch switches.
MODELS = [
    ("neg_abs_sign", "xy", (0.3, 2.0), lambda ns, x, y: ns.neg(x) * y + abs(x - 3.0) * y + ns.sign(y) * x),
    ("trig", "xy", (-1.2, 1.2), lambda ns, x, y: ns.sin(x) * ns.cos(y) + ns.tan(x * 0.5) * y),
    ("exp_log", "xy", (0.2, 2.0), lambda ns, x, y: ns.exp(x) * ns.log(y) + ns.log10(y * x) * x),
    ("roots", "xy", (0.2, 3.0), lambda ns, x, y: ns.sqrt(x) * ns.cbrt(y) + ns.sqrt(x * y) + ns.cbrt(-x * y)),
    ("inverse_trig", "xy", (-0.9, 0.9),
     lambda ns, x, y: ns.asin(x) * y + ns.acos(y * 0.9) * x + ns.atan(x * y)),
    ("hyperbolic", "xy", (-1.5, 1.5), lambda ns, x, y: ns.sinh(x) * ns.cosh(y) + ns.tanh(x * y)),
    ("inverse_hyperbolic", "xy", (-0.9, 0.9),
     lambda ns, x, y: ns.asinh(x) * y + ns.acosh(y * y + 1.5) + ns.atanh(x * y)),
    ("erf", "xy", (-1.5, 1.5), lambda ns, x, y: ns.erf(x * y) + ns.erf(x) * y),
    ("arithmetic", "xyz", (0.5, 2.0),
     lambda ns, x, y, z: ns.add(x, y) * ns.mul(x, z) / ns.div(y, z + 3.0) - x / y + (z - x) * (y - 2.0)),
    ("powers", "xy", (0.3, 2.0),
     lambda ns, x, y: ns.pow(x, y) + x ** 3 + 2.0 ** y + x ** y * y ** 0.5 + 1.0 / (x * x)),
    ("atan2_hypot", "xy", (0.2, 2.0), lambda ns, x, y: ns.atan2(y, x) * ns.hypot(x, y) + ns.atan2(x, -y)),
    ("max_min", "xy", (-2.0, 2.0), lambda ns, x, y: ns.max(x + 5.0, y) * ns.min(x * x, y - 5.0) + ns.max(y, -4.0) * x),
    ("select", "xyz", (-2.0, 2.0),
     lambda ns, x, y, z: ns.select(x < 5.0, x * x * y, ns.sin(y)) + ns.select(z >= 7.0, y, x * z) * y
     + (x > -9.0) * z * z + (y <= 9.0) * x),
    ("shared", "xy", (-1.0, 1.0), lambda ns, x, y: chain(ns, x, y)),
    ("outputs", "xyz", (0.5, 1.5),
     lambda ns, x, y, z: [x * y * z, ns.sin(x) + y * y, 3.0, ns.exp(z * x) / y]),
]


def chain(ns, x, y):
    t = x * y
    for _ in range(4):
        t = ns.sin(t) * x + t * t * y - ns.cos(t + x)
    return t


def outputs_of(result):
    return list(result) if isinstance(result, list) else [result]


def trace(model, symbols):
    return equation(lambda: model(zuv, *[var(s) for s in symbols]))


def part(x, path):
    """The component of nested duals along `path`: "v" the value, "d" the tangent."""
    for step in path:
        if isinstance(x, Dual):
            x = x.v if step == "v" else x.d
        elif step == "d":
            return 0.0
    return value(x)


def reference(model, point):
    """Values (m), gradients (m, n) and Hessians (m, n, n) by nested dual numbers:
    with x_k = (p_k + [k == j] e1) + [k == i] e2, f's e1 e2 part is H[i, j]."""
    n = len(point)
    values = np.array([value(f) for f in outputs_of(model(D, *point))])
    gradient = np.zeros((len(values), n))
    hessian = np.zeros((len(values), n, n))
    for i in range(n):
        for j in range(n):
            args = [Dual(Dual(p, float(k == j)), Dual(float(k == i), 0.0)) for k, p in enumerate(point)]
            for r, f in enumerate(outputs_of(model(D, *args))):
                gradient[r, j] = part(f, "vd")
                hessian[r, i, j] = part(f, "dd")
    return values, gradient, hessian


def sample(symbols, bounds, rng):
    return np.array([rng.uniform(*bounds) for _ in symbols])


@pytest.fixture(params=MODELS, ids=[entry[0] for entry in MODELS])
def case(request):
    name, symbols, bounds, model = request.param
    eq = trace(model, symbols)
    assert eq.symbols == sorted(symbols)
    rng = random.Random(name)
    points = [sample(symbols, bounds, rng) for _ in range(4)]
    return types.SimpleNamespace(eq=eq, model=model, points=points, m=eq.outputs, n=len(symbols))


def by_output(array, m):
    """Results with the output dimension restored when one output dropped it."""
    return np.asarray(array).reshape((m,) + np.shape(array)[1 if m > 1 else 0:])


def test_values_and_jacobians_agree_with_duals(case):
    for p in case.points:
        values, gradient, _ = reference(case.model, list(p))
        v, jac = case.eq.jacobian(p)
        np.testing.assert_allclose(by_output(v, case.m), values, rtol=1e-13, atol=1e-14)
        np.testing.assert_allclose(by_output(jac, case.m), gradient, rtol=1e-11, atol=1e-12)
        if case.m == 1:
            np.testing.assert_array_equal(case.eq.gradient(p), jac)


def test_hessians_agree_with_nested_duals(case):
    for p in case.points:
        values, gradient, hessian = reference(case.model, list(p))
        v, g, h = case.eq.hessian(p)
        g, h = by_output(g, case.m), np.asarray(h).reshape(case.m, case.n, case.n)
        np.testing.assert_allclose(by_output(v, case.m), values, rtol=1e-13, atol=1e-14)
        np.testing.assert_allclose(g, gradient, rtol=1e-11, atol=1e-12)
        np.testing.assert_allclose(h, hessian, rtol=1e-10, atol=1e-11)
        np.testing.assert_allclose(h, np.swapaxes(h, 1, 2), rtol=1e-12, atol=1e-13)


def test_derivatives_agree_with_central_differences(case):
    step = 1e-6
    for p in case.points:
        _, g, h = case.eq.hessian(p)
        g, h = by_output(g, case.m), np.asarray(h).reshape(case.m, case.n, case.n)
        for k in range(case.n):
            e = np.zeros(case.n)
            e[k] = step
            dv = (by_output(case.eq(p + e), case.m) - by_output(case.eq(p - e), case.m)) / (2 * step)
            np.testing.assert_allclose(g[:, k], dv, rtol=1e-6, atol=1e-6)
            dg = (by_output(case.eq.jacobian(p + e)[1], case.m) - by_output(case.eq.jacobian(p - e)[1], case.m)) / (2 * step)
            np.testing.assert_allclose(h[:, :, k], dg, rtol=1e-6, atol=1e-6)


def test_products_equal_the_dense_matrices(case):
    rng = np.random.default_rng(len(case.points))
    for p in case.points:
        _, jac = case.eq.jacobian(p)
        jac = by_output(jac, case.m)
        v = rng.uniform(-1, 1, case.n)
        w = rng.uniform(-1, 1, case.m)
        value, product = case.eq.jvp(p, v)
        np.testing.assert_allclose(by_output(product, case.m), jac @ v, rtol=1e-11, atol=1e-12)
        np.testing.assert_array_equal(value, case.eq(p))
        value, product = case.eq.vjp(p, w)
        np.testing.assert_allclose(product, w @ jac, rtol=1e-11, atol=1e-12)
        if case.m == 1:
            _, g, h = case.eq.hessian(p)
            value, gradient, product = case.eq.hvp(p, v)
            np.testing.assert_array_equal(gradient, g)
            np.testing.assert_allclose(product, h @ v, rtol=1e-10, atol=1e-11)


def test_many_points_equal_one_at_a_time(case):
    for count in (1, 7, 8, 9, 17):
        points = np.column_stack([case.points[k % len(case.points)] for k in range(count)]) * (
            1.0 + 0.01 * np.arange(count))
        directions = np.cos(np.arange(case.n * count).reshape(case.n, count))
        weights = np.sin(np.arange(case.m * count).reshape(case.m, count) + 1.0)
        calls = [
            (case.eq.evaluate, ()), (case.eq.gradient, ()), (case.eq.jacobian, ()),
            (case.eq.jvp, (directions,)), (case.eq.vjp, (weights,)),
        ]
        if case.m == 1:
            calls += [(case.eq.hessian, ()), (case.eq.hvp, (directions,))]
        for method, extra in calls:
            together = method(points, *extra)
            together = together if isinstance(together, tuple) else (together,)
            for j in range(count):
                alone = method(points[:, j], *[e[:, j] for e in extra])
                alone = alone if isinstance(alone, tuple) else (alone,)
                for t, a in zip(together, alone):
                    np.testing.assert_array_equal(np.asarray(t)[..., j], a, err_msg=method.__name__)


def test_hessian_of_several_outputs_equals_each_output_alone():
    name, symbols, bounds, model = MODELS[-1]
    eq = trace(model, symbols)
    p = np.array([0.7, 1.1, 1.3])
    values, gradient, hessian = eq.hessian(p)
    assert (values.shape, gradient.shape, hessian.shape) == ((4,), (4, 3), (4, 3, 3))
    for r in range(eq.outputs):
        alone = trace(lambda ns, *s: [outputs_of(model(ns, *s))[r]], symbols)
        used = [eq.symbols.index(s) for s in alone.symbols]
        v, g, h = alone.hessian({s: p[k] for s, k in zip(alone.symbols, used)})
        assert values[r] == v
        np.testing.assert_array_equal(gradient[r][used], g)
        np.testing.assert_array_equal(hessian[r][np.ix_(used, used)], h)
        rest = np.ones(3, bool)
        rest[used] = False
        assert np.all(gradient[r][rest] == 0) and np.all(hessian[r][rest] == 0) and np.all(hessian[r][:, rest] == 0)
    _, _, by_columns = eq.hessian(p.reshape(3, 1))
    assert by_columns.shape == (4, 3, 3, 1)
    np.testing.assert_array_equal(by_columns[..., 0], hessian)


def pattern(n, *pairs):
    p = np.zeros((n, n), bool)
    for i, j in pairs:
        p[i, j] = p[j, i] = True
    return p


@pytest.mark.parametrize("build, allowed, colors", [
    (lambda xs: sum(zuv.sin(x) for x in xs), pattern(5, *[(i, i) for i in range(5)]), 1),
    (lambda xs: sum((a - b) ** 2 for a, b in zip(xs, xs[1:])),
     pattern(5, *[(i, i) for i in range(5)], *[(i, i + 1) for i in range(4)]), 3),
    (lambda xs: xs[0] * xs[1] + xs[2] - xs[3] + xs[4], pattern(5, (0, 1)), None),
    (lambda xs: -(xs[0] * xs[1]) + xs[2] * 2.0, pattern(5, (0, 1)), None),
    (lambda xs: xs[0] + xs[1] + xs[2] + xs[3] * 2.0 - xs[4], pattern(5), None),
])
def test_hessian_sparsity_and_colours(build, allowed, colors):
    eq = equation(lambda: build([var(f"x{i}") for i in range(5)]))
    _, _, h = eq.hessian(np.linspace(0.3, 1.7, 5))
    assert np.all(allowed[h != 0])
    if colors is not None:
        assert eq.hessian_colors == colors
    assert 1 <= eq.hessian_colors <= 5


def test_hessian_colors_without_symbols():
    assert equation(lambda: 2.0).hessian_colors == 0


@pytest.mark.parametrize("model, point, expected", [
    # pow's guards: 0^0 sends 0 to the base, 0^y with a zero result 0 to the exponent.
    (lambda: var("x") ** var("y"), [0.0, 0.0], [0.0, -math.inf]),
    (lambda: var("x") ** var("y"), [0.0, 2.0], [0.0, 0.0]),
    # max and min split a tie.
    (lambda: zuv.max(var("x"), var("y")), [1.5, 1.5], [0.5, 0.5]),
    (lambda: zuv.min(var("x"), var("y")), [-2.0, -2.0], [0.5, 0.5]),
    # comparisons carry no derivative; select passes it to the branch it takes.
    (lambda: (var("x") < var("y")) + (var("x") <= var("y")), [1.0, 2.0], [0.0, 0.0]),
    (lambda: zuv.select(var("x") < var("y"), var("x") * 3.0, var("y")), [1.0, 2.0], [3.0, 0.0]),
    (lambda: zuv.select(var("x") < var("y"), var("x") * 3.0, var("y")), [3.0, 2.0], [0.0, 1.0]),
    (lambda: abs(var("x")) + zuv.sign(var("y")), [-2.0, 4.0], [-1.0, 0.0]),
])
def test_derivative_rules_at_special_points(model, point, expected):
    assert list(equation(model).gradient(point)) == expected


def test_directions_past_the_last_seed_are_not_refused():
    # y enters only a condition, so no tangent or Hessian product reads its seed.
    eq = equation(lambda: zuv.select(var("y") < 0.0, var("x") * 2.0, var("x") * var("x")))
    value, product = eq.jvp([3.0, 1.0], [1.0, 5.0])
    assert (value, product) == (9.0, 6.0)
    assert list(eq.hvp([3.0, 1.0], [1.0, 5.0])[2]) == [2.0, 0.0]
    linear = equation(lambda: var("x") * 2.0 + var("y"))
    assert list(linear.hvp([1.0, 2.0], [1.0, 1.0])[2]) == [0.0, 0.0]
    # A zero output weighs nothing in vjp.
    pair = equation(lambda: [var("x") * var("y"), 0.0])
    assert list(pair.vjp([2.0, 3.0], [1.0, 7.0])[1]) == [3.0, 2.0]


def long_chain(outputs):
    def model():
        xs = [var(f"x{i}") for i in range(3)]
        t, results = xs[0], []
        for k in range(6):
            for x in xs:
                t = zuv.sin(t) * x + zuv.exp(x * 0.1) - t * 0.5
            if k % (6 // outputs) == 0:
                results.append(t * xs[k % 3])
        return results[:outputs]
    return model


def want_results(eq, want, x, v, w):
    if want == "hessian" and eq.outputs != 1:
        return [eq.hessian(p) for p in x.T]
    args = {"jvp": (v,), "hvp": (v,), "vjp": (w,)}.get(want, ())
    return getattr(eq, want)(x, *args)


def bits(results):
    arrays = results if isinstance(results, (tuple, list)) else [results]
    return [np.asarray(a).view(np.uint64).tolist() if not isinstance(a, tuple) else bits(a) for a in arrays]


WANTS = {"evaluate": zuv.Want.VALUE, "jacobian": zuv.Want.JACOBIAN, "gradient": zuv.Want.GRADIENT,
         "hessian": zuv.Want.HESSIAN, "hvp": zuv.Want.HVP, "jvp": zuv.Want.JVP, "vjp": zuv.Want.VJP}


# Which wants were built before must not change a want's results in the last
# bit, nor its program: node numbering decides which products are fused into
# multiply-adds.
@pytest.mark.parametrize("outputs", [1, 3])
def test_results_do_not_depend_on_which_wants_came_first(outputs):
    rng = np.random.default_rng(outputs)
    x, v = rng.uniform(-1, 1, (3, 60)), rng.uniform(-1, 1, (3, 60))
    w = rng.uniform(-1, 1, (outputs, 60))
    wants = [want for want in WANTS if not (want == "hvp" and outputs != 1)]

    def built(eq, want):
        return bits(want_results(eq, want, x, v, w)), eq.nodes(want=WANTS[want])

    alone = {want: built(equation(long_chain(outputs)), want) for want in wants}
    for first in wants:
        eq = equation(long_chain(outputs))
        want_results(eq, first, x, v, w)
        for want in wants:
            assert built(eq, want) == alone[want], (first, want)


# A want built on top of the Jacobian adds the same nodes in the same order
# whether the Jacobian was asked for first or not: one saved file.
@pytest.mark.parametrize("first, then", [("jacobian", "hessian"), ("gradient", "hessian"), ("gradient", "hvp")])
def test_files_do_not_depend_on_the_jacobian_coming_first(tmp_path, first, then):
    files = []
    for wants in ([first, then], [then]):
        eq = equation(long_chain(1))
        for want in wants:
            eq.nodes(want=WANTS[want])
        eq.save(tmp_path / f"{len(wants)}.zuv")
        files.append((tmp_path / f"{len(wants)}.zuv").read_bytes())
    assert files[0] == files[1]
