import numpy as np
import pandas as pd
import pytest

import zuv


@pytest.fixture(scope="module")
def two():
    return zuv.equation(lambda: [zuv.var("a") * zuv.sin(zuv.var("b")), zuv.exp(zuv.var("a")) / zuv.var("c")])


@pytest.fixture(scope="module")
def one():
    return zuv.equation(lambda: zuv.var("a") * zuv.var("b") ** 2 * zuv.cos(zuv.var("c")))


ONE_POINT = np.array([0.5, 1.5, 2.5])
MANY = np.linspace(0.25, 3.0, 12).reshape(3, 4)
TABLE = pd.DataFrame(MANY.T, columns=["a", "b", "c"])

def weights(x):
    return np.ones(2) if np.ndim(x) == 1 else np.ones((2, len(x) if isinstance(x, pd.DataFrame) else x.shape[1]))


# name: (the equation it needs, the function, called with or without out)
CALLS = {
    "evaluate": ("two", lambda eq, x, **o: zuv.evaluate(eq, x, **o)),
    "evaluate one output": ("one", lambda eq, x, **o: zuv.evaluate(eq, x, **o)),
    "gradient": ("two", lambda eq, x, **o: zuv.gradient(eq, x, **o)),
    "jacobian": ("two", lambda eq, x, **o: zuv.jacobian(eq, x, **o)),
    "hessian": ("one", lambda eq, x, **o: zuv.hessian(eq, x, **o)),
    "jvp": ("two", lambda eq, x, **o: zuv.jvp(eq, x, x, **o)),
    "vjp": ("two", lambda eq, x, **o: zuv.vjp(eq, x, weights(x), **o)),
    "hvp": ("one", lambda eq, x, **o: zuv.hvp(eq, x, x, **o)),
    "sparse jacobian": ("two", lambda eq, x, **o: zuv.sparse(eq, x, **o)),
    "sparse hessian": ("one", lambda eq, x, **o: zuv.sparse(eq, x, want=zuv.Want.HESSIAN, **o)),
}


def blank(result):
    """Arrays shaped as the result, filled with what a fault would leave in them."""
    if isinstance(result, tuple):
        return tuple(np.full(np.shape(r), np.nan) for r in result)
    return np.full(np.shape(result), np.nan)


@pytest.mark.parametrize("x", [ONE_POINT, MANY, TABLE], ids=["one point", "many points", "table"])
@pytest.mark.parametrize("which, call", CALLS.values(), ids=CALLS.keys())
def test_results_are_written_into_the_given_arrays(request, which, call, x):
    eq = request.getfixturevalue(which)
    expected = call(eq, x)
    out = blank(expected)
    returned = call(eq, x, out=out)
    if isinstance(expected, tuple):
        assert all(r is o for r, o in zip(returned, out, strict=True))
        for r, e in zip(returned, expected):
            np.testing.assert_array_equal(r, e)
    else:
        assert returned is out
        np.testing.assert_array_equal(returned, expected)


def test_none_in_the_tuple_asks_for_a_new_array(two):
    value, jacobian = zuv.jacobian(two, MANY)
    given = np.empty_like(jacobian)
    new_value, written = zuv.jacobian(two, MANY, out=(None, given))
    assert written is given
    np.testing.assert_array_equal(new_value, value)
    np.testing.assert_array_equal(written, jacobian)


REFUSED = {
    "float32": (np.empty((2, 4), dtype=np.float32), TypeError),
    "a list": ([[0.0] * 4] * 2, TypeError),
    "the wrong shape": (np.empty((4, 2)), ValueError),
    "Fortran order": (np.empty((2, 4), order="F"), ValueError),
    "a strided view": (np.empty((2, 8))[:, ::2], ValueError),
    "read-only": (np.lib.stride_tricks.as_strided(np.empty((2, 4)), writeable=False), ValueError),
}


@pytest.mark.parametrize("out, kind", REFUSED.values(), ids=REFUSED.keys())
def test_arrays_that_cannot_be_written_in_place_are_refused(two, out, kind):
    with pytest.raises(kind):
        zuv.evaluate(two, MANY, out=out)


def test_labels_are_still_explained_with_out(two):
    with pytest.raises(zuv.Error, match="no value for 'c'"):
        zuv.evaluate(two, {"a": 1.0, "b": 2.0}, out=np.empty(2))
