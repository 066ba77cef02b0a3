import collections
import types
from collections.abc import Mapping

import numpy as np
import pandas as pd
import pytest

import zuv

# x, y2, y10: sorted, y10 comes before y2, so positions and names disagree.
VALUES = {"x": 1.5, "y2": 2.0, "y10": 3.0}
POSITIONAL = np.array([1.5, 3.0, 2.0])


@pytest.fixture(scope="module")
def eq():
    def model():
        x, y2, y10 = zuv.var("x"), zuv.var("y2"), zuv.var("y10")
        return [x * y2 + zuv.sin(y10), y10 / y2 - x]

    equation = zuv.equation(model)
    assert equation.symbols == ["x", "y10", "y2"]
    return equation


@pytest.fixture(scope="module")
def one():
    return zuv.equation(lambda: zuv.var("x") * zuv.var("y2") ** zuv.var("y10"))


class Point(Mapping):
    def __init__(self, values):
        self.values = values

    def __getitem__(self, key):
        return self.values[key]

    def __iter__(self):
        return iter(self.values)

    def __len__(self):
        return len(self.values)


ONE_POINT = {
    "dict": lambda: dict(VALUES),
    "OrderedDict": lambda: collections.OrderedDict(reversed(VALUES.items())),
    "MappingProxyType": lambda: types.MappingProxyType(VALUES),
    "Mapping subclass": lambda: Point(VALUES),
    "Series, labels out of order": lambda: pd.Series(VALUES)[["y2", "x", "y10"]],
}


def same(a, b):
    for left, right in zip(a, b, strict=True):
        np.testing.assert_array_equal(left, right)


@pytest.mark.parametrize("make", ONE_POINT.values(), ids=ONE_POINT.keys())
def test_one_point_by_label_equals_the_positional_point(eq, one, make):
    same(zuv.jacobian(eq, make()), eq.jacobian(POSITIONAL))
    same(zuv.hessian(one, make()), one.hessian(POSITIONAL))
    np.testing.assert_array_equal(zuv.evaluate(eq, make()), eq(POSITIONAL))
    np.testing.assert_array_equal(zuv.gradient(eq, make()), eq.gradient(POSITIONAL))
    same(zuv.jvp(eq, make(), make()), eq.jvp(POSITIONAL, POSITIONAL))


@pytest.mark.parametrize("shape", [(4, 3), (3, 3), (1, 3)], ids=["4 rows", "square", "1 row"])
def test_a_table_is_one_point_per_row_by_column_name(eq, one, shape):
    rows = np.arange(np.prod(shape), dtype=float).reshape(shape) / 7.0 + 0.5
    table = pd.DataFrame(rows, columns=["y2", "x", "y10"])
    positional = table[eq.symbols].to_numpy().T.copy()
    same(zuv.jacobian(eq, table), eq.jacobian(positional))
    assert zuv.evaluate(eq, table).shape == (2, shape[0])
    same(zuv.hvp(one, table, table), one.hvp(positional, positional))


def test_arrays_and_output_weights_pass_through_unchanged(eq):
    same(zuv.jacobian(eq, POSITIONAL), eq.jacobian(POSITIONAL))
    same(zuv.vjp(eq, pd.Series(VALUES), [1.0, -2.0]), eq.vjp(POSITIONAL, [1.0, -2.0]))
    same(zuv.sparse(eq, VALUES), eq.sparse(POSITIONAL))


REFUSED = {
    "dict lacks a symbol": ({"x": 1.0, "y10": 2.0}, zuv.errc.wrong_arity, "no value for 'y2'"),
    "Mapping names another": (Point({**VALUES, "z": 1.0}), zuv.errc.unknown_symbol, "no symbol of that name: 'z'"),
    "Series lacks a symbol": (pd.Series({"x": 1.0, "y2": 2.0}), zuv.errc.wrong_arity, "no value for 'y10'"),
    "table names another": (pd.DataFrame({**VALUES, "q": 0.0}, index=[0]), zuv.errc.unknown_symbol, ": 'q'"),
    "key that is no string": ({**VALUES, 3: 1.0}, zuv.errc.unknown_symbol, ": 3"),
}


@pytest.mark.parametrize("point, code, text", REFUSED.values(), ids=REFUSED.keys())
def test_refusals_name_the_key(eq, point, code, text):
    with pytest.raises(zuv.Error, match=text) as refused:
        zuv.jacobian(eq, point)
    assert refused.value.code == code


def test_a_direction_by_label_is_explained_too(eq):
    with pytest.raises(zuv.Error, match="no value for 'x'") as refused:
        zuv.jvp(eq, VALUES, {"y2": 1.0, "y10": 1.0})
    assert refused.value.code == zuv.errc.wrong_arity


def test_refusals_for_arrays_by_base_name_and_long_lists():
    def model():
        return zuv.vector("u", 12).sum() * zuv.var("t")

    eq = zuv.equation(model)
    assert zuv.evaluate(eq, {"u": np.ones(12), "t": 2.0}) == 24.0
    with pytest.raises(zuv.Error, match="no value for 't'$"):
        zuv.evaluate(eq, {"u": np.ones(12)})
    with pytest.raises(zuv.Error, match="no symbol of that name: 'v'$"):
        zuv.evaluate(eq, {"u": np.ones(12), "t": 2.0, "v": 1.0})
    with pytest.raises(zuv.Error, match=r"no value for 't', 'u_00', 'u_01', 'u_02', 'u_03' and 8 more$"):
        zuv.evaluate(eq, {})


def test_labels_given_twice_are_refused(eq):
    with pytest.raises(ValueError, match="the series names 'x' twice"):
        zuv.evaluate(eq, pd.Series([1.0, 2.0, 3.0, 4.0], index=["x", "y2", "y10", "x"]))
    with pytest.raises(ValueError, match="the table names 'x' twice"):
        zuv.evaluate(eq, pd.DataFrame([[1.0, 2.0, 3.0, 4.0]], columns=["x", "y2", "y10", "x"]))


def test_a_refusal_that_is_not_about_keys_is_raised_as_it_was(eq):
    with pytest.raises(zuv.Error) as refused:
        zuv.evaluate(eq, {"x": 1.0, "y2": [1.0, 2.0], "y10": [1.0, 2.0, 3.0]})
    assert refused.value.code == zuv.errc.wrong_arity
    assert str(refused.value) == zuv.errc.wrong_arity.__doc__
