import gc
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _zuv as zuv
from _zuv import Want, equation, var


def refused(code, call):
    with pytest.raises(zuv.Error) as raised:
        call()
    assert raised.value.code is code


def model():
    x, y, z = var("x"), var("y"), var("z")
    return zuv.sin(x) * y + z * z * x + zuv.exp(y * z)


def pair():
    x, y = var("x"), var("y")
    return [x * y * y, zuv.cos(x) + y]


ONE, TWO = equation(model), equation(pair)


def test_defaults_to_jacobian():
    x = np.array([0.5, 1.5, -1.0])
    call = ONE.buffer(x)
    call()
    value, jacobian = ONE.jacobian(x)
    assert call.value == value and isinstance(call.value, float)
    np.testing.assert_array_equal(call.jacobian, jacobian)
    refused(zuv.errc.wrong_column_count, lambda: call.hessian)
    assert repr(call) == "<zuv.Call Jacobian at 1 point>"


@pytest.mark.parametrize("eq", [ONE, TWO], ids=["one", "two"])
@pytest.mark.parametrize("points", [None, 1, 5, 9])
def test_calls_equal_the_methods(eq, points):
    rng = np.random.default_rng(points)
    shape = (eq.arity,) if points is None else (eq.arity, points)
    x = rng.uniform(-1, 1, shape)
    wants = [Want.VALUE, Want.JACOBIAN, Want.GRADIENT] + ([Want.HESSIAN] if eq.outputs == 1 else [])
    for want in wants:
        call = eq.buffer(x, want=want)
        call()
        if want == Want.VALUE:
            np.testing.assert_array_equal(call.value, eq(x))
        elif want == Want.GRADIENT:
            np.testing.assert_array_equal(call.jacobian, eq.gradient(x))
            refused(zuv.errc.wrong_column_count, lambda: call.value)
        else:
            expected = eq.jacobian(x) if want == Want.JACOBIAN else eq.hessian(x)
            actual = (call.value, call.jacobian) + ((call.hessian,) if want == Want.HESSIAN else ())
            for a, e in zip(actual, expected):
                np.testing.assert_array_equal(a, e)
        if want == Want.VALUE:
            refused(zuv.errc.wrong_column_count, lambda: call.jacobian)


def test_refills_the_same_arrays_in_place():
    x = np.array([[0.5, 1.0], [1.5, 2.0], [-1.0, 0.0]])
    call = ONE.buffer(x, want=Want.HESSIAN)
    assert call.x is x
    call()
    value, jacobian, hessian = call.value, call.jacobian, call.hessian
    before = value.copy()
    x[1, 0] = 3.0
    call()
    assert call.value is value and call.jacobian is jacobian and call.hessian is hessian
    assert call.x is x
    assert value[0] != before[0] and value[1] == before[1]
    for a, e in zip((value, jacobian, hessian), ONE.hessian(x)):
        np.testing.assert_array_equal(a, e)


def test_binds_a_converted_copy_of_other_inputs():
    call = ONE.buffer([1, 2, 3], want=Want.VALUE)
    assert isinstance(call.x, np.ndarray) and call.x.dtype == np.float64
    assert call.x is call.x
    call()
    assert call.value == ONE([1.0, 2.0, 3.0])
    call.x[2] = 0.0
    call()
    assert call.value == ONE([1.0, 2.0, 0.0])
    strided = np.ones((3, 4))[:, ::2]
    assert ONE.buffer(strided).x is not strided


def test_keeps_its_equation_alive():
    call = equation(model).buffer(np.array([0.1, 0.2, 0.3]), want=Want.VALUE)
    gc.collect()
    call()
    assert call.value == ONE([0.1, 0.2, 0.3])


def test_remembering_equation_follows_the_array():
    eq = equation(model, remember=True)
    x = np.array([0.5, 1.5, -1.0])
    call = eq.buffer(x)
    for k in range(6):
        x[k % 3] += 0.25
        call()
        value, jacobian = ONE.jacobian(x)
        assert call.value == value
        np.testing.assert_array_equal(call.jacobian, jacobian)


@pytest.mark.parametrize("want, text", [
    (Want.VALUE, "<zuv.Call Value at 5 points>"),
    (Want.HESSIAN, "<zuv.Call Hessian at 5 points>"),
    (Want.GRADIENT, "<zuv.Call Gradient at 5 points>"),
    (Want.JVP, "<zuv.Call Jvp at 5 points>"),
])
def test_repr(want, text):
    assert repr(ONE.buffer(np.ones((3, 5)), want=want)) == text


@pytest.mark.parametrize("want", [Want.JVP, Want.VJP, Want.HVP])
def test_directional_wants_bind_but_never_run(want):
    call = ONE.buffer(np.ones(3), want=want)
    refused(zuv.errc.wrong_column_count, call)


@pytest.mark.parametrize("code, make", [
    ("wrong_column_count", lambda: TWO.buffer([1.0, 2.0], want=Want.HESSIAN)),
    ("wrong_arity", lambda: ONE.buffer([1.0, 2.0])),
    ("wrong_arity", lambda: ONE.buffer(np.ones((3, 2, 1)))),
    ("wrong_arity", lambda: ONE.buffer(np.array(1.0))),
])
def test_refusals_at_creation(code, make):
    refused(getattr(zuv.errc, code), make)


def test_a_mapping_is_not_an_array():
    with pytest.raises(TypeError):
        ONE.buffer({"x": 1.0, "y": 2.0, "z": 3.0})


# Cells no entry of the pattern names (the zero second derivatives of x*x + y,
# the zero partials of [x*x, y]) are zeroed again by every call, whatever the
# caller wrote into the arrays meanwhile.
@pytest.mark.parametrize("sources, want", [
    ("x*x + y", Want.HESSIAN),
    (["x*x", "y"], Want.JACOBIAN),
    (["x*x", "y"], Want.GRADIENT),
])
@pytest.mark.parametrize("points", [None, 3])
def test_every_call_overwrites_all_its_results(sources, want, points):
    eq = equation(sources)
    x = np.array([1.0, 2.0]) if points is None else np.linspace(1.0, 2.0, 2 * points).reshape(2, points)
    call = eq.buffer(x, want=want)
    for _ in range(3):
        call()
        if want == Want.HESSIAN:
            expected = eq.hessian(x)[2]
            np.testing.assert_array_equal(call.hessian, expected)
            call.hessian[...] += 1e-3
        expected = eq.gradient(x) if want == Want.GRADIENT else eq.jacobian(x)[1]
        np.testing.assert_array_equal(call.jacobian, expected)
        call.jacobian[...] = 7.0


# A want of the wrong type once crashed the interpreter; a fresh process
# keeps a regression from taking the test run with it.
def test_a_want_of_another_type_is_a_type_error():
    script = """
        import numpy as np
        import _zuv as zuv
        eq = zuv.equation("x*y")
        for want in (1, 0, True, None, 1.0, "x"):
            try:
                eq.buffer(np.array([1.0, 2.0]), want=want)
            except TypeError:
                print("TypeError")
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["TypeError"] * 6
