import numpy as np
import pandas as pd
import pytest

import zuv


@pytest.fixture(scope="module")
def eq():
    return zuv.equation(lambda: [zuv.var("a") * zuv.var("b"), zuv.sin(zuv.var("a")) + zuv.var("c")])


def grid(order="C"):
    return np.array(np.arange(12.0).reshape(3, 4) / 5.0, order=order)


REFUSED = {
    "list": ([1.0, 2.0, 3.0], TypeError, "a list is converted to a new array"),
    "DataFrame": (pd.DataFrame({"a": [1.0], "b": [2.0], "c": [3.0]}), TypeError, "a DataFrame is converted"),
    "dict": ({"a": 1.0, "b": 2.0, "c": 3.0}, TypeError, "a dict is converted"),
    "float32": (np.ones(3, dtype=np.float32), TypeError, "dtype is <f4, not float64"),
    "int64": (np.arange(3), TypeError, "dtype is <i8, not float64"),
    "big-endian": (np.ones(3, dtype=">f8"), TypeError, "dtype is >f8, not float64 in native byte order"),
    "Fortran order": (grid("F"), ValueError, "in Fortran order; bind one in C order"),
    "strided": (np.ones(6)[::2], ValueError, "not contiguous"),
    "columns of a grid": (np.ones((3, 8))[:, :4], ValueError, "not contiguous"),
}


@pytest.mark.parametrize("x, kind, text", REFUSED.values(), ids=REFUSED.keys())
def test_anything_that_would_be_copied_is_refused_with_the_reason(eq, x, kind, text):
    with pytest.raises(kind, match=f"^buffer binds the array in place: .*{text}"):
        zuv.buffer(eq, x)


class Tagged(np.ndarray):
    pass


BOUND = {
    "one point": lambda: np.array([0.5, 1.5, 2.5]),
    "many points": lambda: grid(),
    "subclass": lambda: grid().view(Tagged),
}


@pytest.mark.parametrize("make", BOUND.values(), ids=BOUND.keys())
def test_the_call_reads_the_callers_array(eq, make):
    x = make()
    call = zuv.buffer(eq, x, want=zuv.Want.JACOBIAN)
    x *= 3.0
    x[0] += 1.0
    call()
    value, jacobian = eq.jacobian(np.asarray(x).copy())
    np.testing.assert_array_equal(call.value, value)
    np.testing.assert_array_equal(call.jacobian, jacobian)


def test_the_compiled_modules_own_refusals_pass_through(eq):
    with pytest.raises(zuv.Error) as refused:
        zuv.buffer(eq, np.ones(4))
    assert refused.value.code == zuv.errc.wrong_arity
    x = np.ones(3)
    sparse = zuv.buffer(eq, x, sparse=True)
    x[1] = 4.0
    sparse()
    np.testing.assert_array_equal(sparse.jacobian, eq.sparse(x)[1])
