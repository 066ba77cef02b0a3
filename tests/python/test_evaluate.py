import decimal
import fractions
import math
import random
import threading

import numpy as np
import pytest

import _zuv as zuv
from _zuv import equation, var


def refused(code, call):
    with pytest.raises(zuv.Error) as raised:
        call()
    assert raised.value.code is code


def model_xyz():
    x, y, z = var("x"), var("y"), var("z")
    return zuv.sin(x) * y + z * z * x


def pair_xy():
    x, y = var("x"), var("y")
    return [x * y, zuv.exp(x) - y]


F = equation(model_xyz)
PAIR = equation(pair_xy)


def shape(result):
    return type(result) if isinstance(result, float) else np.shape(result)


@pytest.mark.parametrize("call, expected", [
    (lambda: F([1.0, 2.0, 3.0]), float),
    (lambda: F((1, 2, 3)), float),
    (lambda: F(np.ones((3, 1))), (1,)),
    (lambda: F(np.ones((3, 4))), (4,)),
    (lambda: F(np.ones((3, 0))), (0,)),
    (lambda: F({"x": 1.0, "y": 2, "z": True}), float),
    (lambda: F({"x": 1.0, "y": [1.0, 2.0, 3.0], "z": 2.0}), (3,)),
    (lambda: F({"x": np.float32(1.0), "y": np.array(2.0), "z": [4.0]}), (1,)),
    (lambda: F.gradient([1.0, 2.0, 3.0]), (3,)),
    (lambda: F.gradient(np.ones((3, 5))), (3, 5)),
    (lambda: [shape(r) for r in F.jacobian([1.0, 2.0, 3.0])], [float, (3,)]),
    (lambda: [shape(r) for r in F.hessian(np.ones((3, 2)))], [(2,), (3, 2), (3, 3, 2)]),
    (lambda: [shape(r) for r in F.jvp([1.0, 2.0, 3.0], [1.0, 0.0, 0.0])], [float, float]),
    (lambda: [shape(r) for r in F.vjp([1.0, 2.0, 3.0], [2.0])], [float, (3,)]),
    (lambda: [shape(r) for r in F.hvp(np.ones((3, 2)), np.ones((3, 2)))], [(2,), (3, 2), (3, 2)]),
    (lambda: PAIR([1.0, 2.0]), (2,)),
    (lambda: PAIR(np.ones((2, 6))), (2, 6)),
    (lambda: [shape(r) for r in PAIR.jacobian([1.0, 2.0])], [(2,), (2, 2)]),
    (lambda: [shape(r) for r in PAIR.hessian([1.0, 2.0])], [(2,), (2, 2), (2, 2, 2)]),
    (lambda: [shape(r) for r in PAIR.hessian(np.ones((2, 1)))], [(2, 1), (2, 2, 1), (2, 2, 2, 1)]),
    (lambda: [shape(r) for r in PAIR.jvp(np.ones((2, 3)), np.ones((2, 3)))], [(2, 3), (2, 3)]),
    (lambda: [shape(r) for r in PAIR.vjp({"x": [1.0, 2.0], "y": 1.0}, np.ones((2, 2)))], [(2, 2), (2, 2)]),
    (lambda: equation(lambda: 2.5)([]), float),
    (lambda: equation(lambda: 2.5)({}), float),
])
def test_result_shapes(call, expected):
    result = call()
    assert (result if isinstance(result, list) else shape(result)) == expected


def test_the_forms_of_a_point_agree():
    expected = F([1.0, 2.0, 3.0])
    assert F.evaluate([1.0, 2.0, 3.0]) == expected
    assert F({"z": 3, "y": 2.0, "x": 1}) == expected
    assert F(np.array([1, 2, 3])) == expected
    assert F(np.array([1.0, 2.0, 3.0], dtype=">f8")) == expected
    assert F(np.array([[9.0, 1.0], [9.0, 2.0], [9.0, 3.0]])[:, 1]) == expected
    assert list(F({"x": 1.0, "y": [2.0, 2.0], "z": np.array([3.0, 3.0])})) == [expected, expected]
    assert list(F(np.array([[1.0, 2.0, 3.0]] * 4).T)) == [expected] * 4

    class Mapping(dict):
        pass

    assert F(Mapping(x=1.0, y=2.0, z=3.0)) == expected
    # x broadcasts over the points of y.
    np.testing.assert_array_equal(F({"x": 1.0, "y": [1.0, 2.0, 3.0], "z": 0.5}),
                                  [F([1.0, y, 0.5]) for y in (1.0, 2.0, 3.0)])


@pytest.mark.parametrize("code, call", [
    ("unknown_symbol", lambda: F({"x": 1.0, "y": 2.0, "z": 3.0, "w": 4.0})),
    ("unknown_symbol", lambda: F({"x": 1.0, "y": 2.0, "w": 4.0})),
    ("unknown_symbol", lambda: F({"x": [1.0], "y": 2.0, "z": 3.0, 5: 4.0})),
    ("wrong_arity", lambda: F({"x": 1.0, "y": 2.0})),
    ("wrong_arity", lambda: F({})),
    ("wrong_arity", lambda: F({"x": 1.0, "y": 2.0, "z": [[3.0]]})),
    ("wrong_arity", lambda: F({"x": [1.0, 2.0], "y": 2.0, "z": [3.0, 4.0, 5.0]})),
    ("wrong_arity", lambda: F(np.array(1.0))),
    ("wrong_arity", lambda: F(1.0)),
    ("wrong_arity", lambda: equation(lambda: var("x") * 2.0)(1.0)),
    ("wrong_arity", lambda: equation(lambda: var("x") * 2.0)(np.array(1.0))),
    ("wrong_arity", lambda: F([1.0, 2.0])),
    ("wrong_arity", lambda: F(np.ones((4, 2)))),
    ("wrong_arity", lambda: F(np.ones((3, 2, 1)))),
    ("wrong_arity", lambda: F.jvp([1.0, 2.0, 3.0], [1.0, 2.0])),
    ("wrong_arity", lambda: F.vjp([1.0, 2.0, 3.0], [1.0, 2.0])),
    ("wrong_arity", lambda: PAIR.vjp([1.0, 2.0], np.ones((3, 1)))),
    ("wrong_direction", lambda: F.jvp(np.ones((3, 4)), [1.0, 0.0, 0.0])),
    ("wrong_direction", lambda: F.hvp([1.0, 2.0, 3.0], np.ones((3, 2)))),
    ("wrong_direction", lambda: PAIR.vjp(np.ones((2, 3)), np.ones((2, 4)))),
    ("not_univariate", lambda: PAIR.hvp([1.0, 2.0], [1.0, 0.0])),
    ("wrong_column_count", lambda: PAIR.hessian(np.ones((2, 3)))),
])
def test_refusals(code, call):
    refused(getattr(zuv.errc, code), call)


@pytest.mark.parametrize("error, call", [
    (ValueError, lambda: F("abc")),
    (ValueError, lambda: F([1.0, [2.0, 3.0], 4.0])),
    (ValueError, lambda: F({"x": "one", "y": 2.0, "z": 3.0})),
    (OverflowError, lambda: F({"x": 10 ** 400, "y": 2.0, "z": 3.0})),
    (TypeError, lambda: PAIR.vjp([1.0, 2.0], {"x": 1.0})),
])
def test_conversion_errors_propagate(error, call):
    with pytest.raises(error):
        call()


# NumPy would read None as NaN and parse numeric text; a point refuses both,
# as float() would.
@pytest.mark.parametrize("error, point", [
    (TypeError, None),
    (TypeError, [None, 2.0, 3.0]),
    (TypeError, np.array([1.0, None, 3.0], dtype=object)),
    (TypeError, {"x": None, "y": 2.0, "z": 3.0}),
    (ValueError, ["1", "2", "3"]),
    (ValueError, [1.0, "2", 3.0]),
    (ValueError, [b"1", b"2", b"3"]),
    (ValueError, np.array(["1", "2", "3"])),
    (ValueError, {"x": "1", "y": 2.0, "z": 3.0}),
    (ValueError, {"x": ["1", "2"], "y": 2.0, "z": 3.0}),
])
def test_points_of_none_or_text_are_refused(error, point):
    with pytest.raises(error, match="a point holds numbers, not "):
        F(point)
    if not isinstance(point, dict):
        with pytest.raises(error, match="a point holds numbers, not "):
            F.buffer(point)


def test_objects_with_a_float_conversion_are_numbers():
    point = [fractions.Fraction(1, 2), decimal.Decimal("1.5"), np.float32(2.0)]
    assert F(point) == F([0.5, 1.5, 2.0])


def chained_model(n):
    def model():
        xs = [var(f"x{i:02d}") for i in range(n)]
        t = xs[0]
        outputs = []
        for i, x in enumerate(xs[1:], 1):
            t = zuv.sin(t) * x + zuv.exp(x * 0.1) - t * 0.5
            if i % 4 == 0:
                outputs.append(t + zuv.atan2(x, xs[i - 1]))
        return outputs
    return model


WANTS = [
    ("__call__", 0), ("gradient", 0), ("jacobian", 0), ("hessian", 0), ("jvp", 1), ("vjp", 2), ("hvp", 1),
]


def results(eq, method, x, extra):
    if method == "hvp" and eq.outputs != 1:
        method, extra = "hessian", 0
    extra = {0: (), 1: (np.cos(x * 3.0),), 2: (np.sin(np.arange(eq.outputs) + x[0]),)}[extra]
    r = getattr(eq, method)(x, *extra)
    return [np.asarray(a) for a in (r if isinstance(r, tuple) else (r,))]


@pytest.mark.parametrize("outputs", [1, 3])
def test_remember_equals_a_fresh_evaluation(outputs):
    model = chained_model(4 * outputs + 1)
    remembered, plain = equation(model, remember=True), equation(model)
    n = remembered.arity
    rng = random.Random(outputs)
    x = np.array([rng.uniform(-2, 2) for _ in range(n)])
    for step in range(120):
        for _ in range(rng.randint(0, 3)):
            x[rng.randrange(n)] = rng.uniform(-2, 2)
        for method, extra in WANTS:
            for a, b in zip(results(remembered, method, x.copy(), extra), results(plain, method, x.copy(), extra)):
                np.testing.assert_array_equal(a, b, err_msg=f"{method} at step {step}")


def test_remember_tells_signed_zeros_apart():
    eq = equation(lambda: 1.0 / var("x") + var("y"), remember=True)
    assert eq([0.0, 1.0]) == math.inf
    assert eq([-0.0, 1.0]) == -math.inf
    assert eq([0.0, 1.0]) == math.inf
    assert math.isnan(eq([math.nan, 1.0]))
    assert math.isnan(eq([math.nan, 1.0]))
    assert eq([2.0, 1.0]) == 1.5


def test_remember_ignores_many_points():
    eq = equation(model_xyz, remember=True)
    one = eq([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(eq(np.array([[1.0, 5.0], [2.0, 5.0], [3.0, 5.0]])), [one, F([5.0] * 3)])
    assert eq([1.0, 2.0, 3.0]) == one
    assert eq([1.0, 2.0, 4.0]) == F([1.0, 2.0, 4.0])


@pytest.mark.parametrize("remember", [False, True])
def test_threads_evaluating_one_equation(remember):
    model = chained_model(40)
    eq, reference = equation(model, remember=remember), equation(model)
    n = eq.arity
    count = 6
    streams = []
    for t in range(count):
        rng = random.Random(t)
        x = np.array([rng.uniform(-1, 1) for _ in range(n)])
        stream = []
        for _ in range(60):
            x[rng.randrange(n)] = rng.uniform(-1, 1)
            stream.append((x.copy(), reference(x), reference.jacobian(x)[1]))
        streams.append(stream)
    barrier = threading.Barrier(count)
    failures = []

    def work(stream):
        barrier.wait()
        for x, value, jacobian in stream:
            if not (np.array_equal(eq(x), value) and np.array_equal(eq.jacobian(x)[1], jacobian)):
                failures.append(x)

    threads = [threading.Thread(target=work, args=(s,)) for s in streams]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
