"""Equation.evaluate_into writes a want's results into the caller's arrays:
the values of the want's method, bit for bit, in place, never through a copy;
an array that is not what a new result would be is refused with the reason."""
import numpy as np
import pytest

import _zuv as zuv
from _zuv import Want, equation, var


def refused(code, call):
    with pytest.raises(zuv.Error) as raised:
        call()
    assert raised.value.code is code


def pair():
    x, y, z = var("x"), var("y"), var("z")
    return [zuv.sin(x) * y + z * z * x, zuv.exp(y) / (1 + z * z)]


def scalar():
    x, y, z = var("x"), var("y"), var("z")
    return zuv.sin(x * y) + zuv.exp(z) * y * y + x * z


PAIR, SCALAR = equation(pair), equation(scalar)

# want, sparse, extra argument, how the ordinary method computes the same
CASES = [
    (Want.VALUE, False, None, lambda eq, x, v, w: eq(x)),
    (Want.GRADIENT, False, None, lambda eq, x, v, w: eq.gradient(x)),
    (Want.JACOBIAN, False, None, lambda eq, x, v, w: eq.jacobian(x)),
    (Want.HESSIAN, False, None, lambda eq, x, v, w: eq.hessian(x)),
    (Want.JVP, False, "v", lambda eq, x, v, w: eq.jvp(x, v)),
    (Want.VJP, False, "w", lambda eq, x, v, w: eq.vjp(x, w)),
    (Want.HVP, False, "v", lambda eq, x, v, w: eq.hvp(x, v)),
    (Want.JACOBIAN, True, None, lambda eq, x, v, w: eq.sparse(x)),
    (Want.HESSIAN, True, None, lambda eq, x, v, w: eq.sparse(x, want=Want.HESSIAN)),
    (Want.HESSIAN, True, "w", lambda eq, x, v, w: eq.sparse(x, want=Want.HESSIAN, weights=w)),
]


def as_tuple(result):
    return result if isinstance(result, tuple) else (result,)


def same_bits(a, b):
    return np.array_equal(np.asarray(a).view(np.int64), np.asarray(b).view(np.int64))


@pytest.mark.parametrize("eq", [PAIR, SCALAR], ids=["pair", "scalar"])
@pytest.mark.parametrize("points", [None, 1, 9, 50_001])
@pytest.mark.parametrize("want, sparse, extra, method", CASES)
def test_results_are_the_methods_written_in_place(eq, points, want, sparse, extra, method):
    several = eq.outputs > 1
    if several and want == Want.HVP or several and want == Want.HESSIAN and not sparse and points not in (None, 1):
        return
    if several and want == Want.HESSIAN and sparse and extra is None:
        return
    rng = np.random.default_rng(points)
    tail = () if points is None else (points,)
    x = rng.uniform(-1, 1, (eq.arity,) + tail)
    v = rng.uniform(-1, 1, (eq.arity,) + tail)
    w = rng.uniform(-1, 1, (eq.outputs,) + tail)
    expected = as_tuple(method(eq, x, v, w))
    out = tuple(np.full(np.shape(e), 7.0) for e in expected)
    kwargs = {"want": want, "sparse": sparse}
    if extra:
        kwargs[extra] = {"v": v, "w": w}[extra]
    returned = eq.evaluate_into(x, out, **kwargs)
    assert all(r is o for r, o in zip(returned, out, strict=True))
    for e, o in zip(expected, out, strict=True):
        assert same_bits(e, o)
    # Again, over what the first call left: every element is written each time.
    eq.evaluate_into(x, out, **kwargs)
    for e, o in zip(expected, out, strict=True):
        assert same_bits(e, o)


def chain():
    xs = [var(f"x{i}") for i in range(8)]
    return sum((xs[i + 1] - xs[i] * xs[i]) ** 2 for i in range(7))


# A chain's derivatives are mostly cells no entry names: at many points the
# methods take their dense arrays as zeros from fresh memory and write only the
# named cells, where evaluate_into zeroes the rest over what the array held.
@pytest.mark.parametrize("points", [1, 100, 40_000])
@pytest.mark.parametrize("want, method", [
    (Want.GRADIENT, lambda eq, x, v: eq.gradient(x)),
    (Want.JACOBIAN, lambda eq, x, v: eq.jacobian(x)),
    (Want.HESSIAN, lambda eq, x, v: eq.hessian(x)),
    (Want.HVP, lambda eq, x, v: eq.hvp(x, v)),
])
def test_mostly_zero_results_of_fresh_arrays_are_those_written_in_place(points, want, method):
    eq = equation(chain)
    rng = np.random.default_rng(points)
    x, v = rng.uniform(-1, 1, (2, 8, points))
    expected = as_tuple(method(eq, x, v))
    out = tuple(np.full(np.shape(e), np.nan) for e in expected)
    eq.evaluate_into(x, out, want=want, **({"v": v} if want == Want.HVP else {}))
    for e, o in zip(expected, out, strict=True):
        assert same_bits(e, o)
    if want == Want.HESSIAN:
        assert np.count_nonzero(expected[2][0, 5]) == 0 and np.all(expected[2][3, 4] != 0)


def test_one_result_takes_a_bare_array_and_none_asks_for_a_new_one():
    x = np.array([0.5, -0.25, 2.0])
    value = np.empty(())
    assert SCALAR.evaluate_into(x, value) is value
    assert value[()] == SCALAR(x)
    gradient = np.empty(3)
    assert SCALAR.evaluate_into(x, gradient, want=Want.GRADIENT) is gradient
    np.testing.assert_array_equal(gradient, SCALAR.gradient(x))
    jacobian = np.empty(3)
    v, j = SCALAR.evaluate_into(x, (None, jacobian), want=Want.JACOBIAN)
    assert v == SCALAR(x) and isinstance(v, float)
    np.testing.assert_array_equal(j, SCALAR.jacobian(x)[1])
    assert j is jacobian


def test_a_call_with_out_allocates_nothing_per_call():
    x = np.random.default_rng(1).uniform(-1, 1, (3, 1000))
    out = (np.empty(1000), np.empty((3, 1000)))
    SCALAR.evaluate_into(x, out, want=Want.JACOBIAN)
    pointers = [o.ctypes.data for o in out]
    SCALAR.evaluate_into(x, out, want=Want.JACOBIAN)
    assert [o.ctypes.data for o in out] == pointers


X = np.random.default_rng(2).uniform(-1, 1, (3, 10))
GOOD = np.empty(10), np.empty((3, 10))


def read_only():
    array = np.empty((3, 10))
    array.flags.writeable = False
    return array


SHARED = np.empty(40)

# What each refused `out` is, the error and its message.
REFUSALS = [
    ("list", [GOOD[0], GOOD[1]], TypeError, "out is a tuple of 2 arrays, not list"),
    ("bare array for two results", GOOD[1], TypeError, "out is a tuple of 2 arrays, not ndarray"),
    ("three arrays for two", GOOD + (np.empty(10),), ValueError, "out is a tuple of 2 arrays here, not of 3"),
    ("not an array", (GOOD[0], [[0.0] * 10] * 3), TypeError, r"out\[1\] is a NumPy array of float64, not list"),
    ("float32", (GOOD[0], np.empty((3, 10), np.float32)), TypeError, r"out\[1\] holds float32, not float64"),
    ("int64", (np.empty(10, np.int64), GOOD[1]), TypeError, r"out\[0\] holds int64, not float64"),
    ("big-endian", (GOOD[0], np.empty((3, 10), ">f8")), TypeError, r"out\[1\] holds >f8, not float64"),
    ("shape", (GOOD[0], np.empty((10, 3))), ValueError, r"out\[1\] has shape \(10, 3\), the result \(3, 10\)"),
    ("points missing", (GOOD[0], np.empty(3)), ValueError, r"out\[1\] has shape \(3,\), the result \(3, 10\)"),
    ("fortran order", (GOOD[0], np.empty((3, 10), order="F")), ValueError, r"out\[1\] is not C-contiguous"),
    ("strided", (np.empty(20)[::2], GOOD[1]), ValueError, r"out\[0\] is not C-contiguous"),
    ("broadcast", (GOOD[0], np.broadcast_to(np.empty((1, 10)), (3, 10))), ValueError, r"out\[1\] is not C-contiguous"),
    ("unaligned", (np.frombuffer(bytearray(81), np.float64, 10, 1), GOOD[1]), ValueError, r"out\[0\] is not aligned"),
    ("read-only", (GOOD[0], read_only()), ValueError, r"out\[1\] is read-only"),
    ("overlapping", (SHARED[:10], SHARED[5:35].reshape(3, 10)), ValueError, r"out\[1\] shares memory with out\[0\]"),
    ("x as a result", (GOOD[0], X), ValueError, r"out\[1\] shares memory with x"),
]


@pytest.mark.parametrize("name, out, error, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(name, out, error, message):
    before = X.copy()
    with pytest.raises(error, match=f"^{message}$"):
        SCALAR.evaluate_into(X, out, want=Want.JACOBIAN)
    assert same_bits(X, before)


def test_directions_may_not_be_written_and_neighbours_may():
    v = np.ones((3, 10))
    with pytest.raises(ValueError, match=r"^out\[1\] shares memory with v$"):
        SCALAR.evaluate_into(X, (np.empty(10), v[2]), want=Want.JVP, v=v)
    w = np.ones((2, 10))
    with pytest.raises(ValueError, match=r"^out\[0\] shares memory with w$"):
        PAIR.evaluate_into(X, (w, np.empty((3, 10))), want=Want.VJP, w=w)
    # Arrays side by side in one buffer share nothing.
    buffer = np.empty(40)
    SCALAR.evaluate_into(X, (buffer[:10], buffer[10:].reshape(3, 10)), want=Want.JACOBIAN)
    np.testing.assert_array_equal(buffer[10:].reshape(3, 10), SCALAR.jacobian(X)[1])


@pytest.mark.parametrize("kwargs, message", [
    ({"want": Want.JVP}, "this want needs v, the direction"),
    ({"want": Want.HVP}, "this want needs v, the direction"),
    ({"want": Want.VJP}, "this want needs w, the weights"),
    ({"want": Want.VALUE, "v": X}, "v is a direction, which this want takes none of"),
    ({"want": Want.JACOBIAN, "w": X}, "w is weights, which this want takes none of"),
    ({"want": Want.JACOBIAN, "sparse": True, "w": X}, "w is weights, which this want takes none of"),
])
def test_directions_only_where_the_want_takes_them(kwargs, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        SCALAR.evaluate_into(X, (None, None, None), **kwargs)


def test_refusals_of_the_methods_stay():
    refused(zuv.errc.wrong_column_count, lambda: SCALAR.evaluate_into(X, None, want=Want.VALUE, sparse=True))
    refused(zuv.errc.wrong_column_count, lambda: PAIR.evaluate_into(X, (None,) * 3, want=Want.HESSIAN))
    refused(zuv.errc.not_univariate, lambda: PAIR.evaluate_into(X, (None,) * 3, want=Want.HVP, v=X))
    refused(zuv.errc.wrong_arity, lambda: SCALAR.evaluate_into(X[:2], (None, None), want=Want.JACOBIAN))
    refused(zuv.errc.wrong_direction,
            lambda: SCALAR.evaluate_into(X, (None, None), want=Want.JVP, v=X[:, :3].copy()))
