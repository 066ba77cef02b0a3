import os
import pathlib
import threading

import pytest

import _zuv as zuv
from _zuv import Expression, equation, var


def refused(code, call):
    with pytest.raises(zuv.Error) as raised:
        call()
    assert raised.value.code is code
    return raised.value


def test_a_traced_symbol():
    eq = equation(lambda: var("x"))
    assert isinstance(eq, zuv.Equation)
    assert (eq.symbols, eq.arity, eq.outputs, eq.loaded) == (["x"], 1, 1, False)
    assert repr(eq) == "<zuv.Equation (x) -> 1 output>"


@pytest.mark.parametrize("model, symbols, outputs, text", [
    (lambda: 2.0, [], 1, "<zuv.Equation () -> 1 output>"),
    (lambda: 3, [], 1, "<zuv.Equation () -> 1 output>"),
    (lambda: Expression(2), [], 1, "<zuv.Equation () -> 1 output>"),
    (lambda: (var("y") * var("x"), 1.0), ["x", "y"], 2, "<zuv.Equation (x, y) -> 2 outputs>"),
    (lambda: [var("x")] * 2, ["x"], 2, "<zuv.Equation (x) -> 2 outputs>"),
    (lambda: [var("y"), var("x"), var("b"), 0], ["b", "x", "y"], 4, "<zuv.Equation (b, x, y) -> 4 outputs>"),
    (lambda: var("x") - var("x") + var("z"), ["x", "z"], 1, "<zuv.Equation (x, z) -> 1 output>"),
])
def test_outputs_and_symbols(model, symbols, outputs, text):
    eq = equation(model)
    assert eq.symbols == symbols
    assert eq.arity == len(symbols)
    assert eq.outputs == outputs
    assert repr(eq) == text


class Outputs(list):
    pass


class Pair(tuple):
    pass


def test_list_and_tuple_subclasses_are_sequences():
    assert equation(lambda: Outputs([1.0, var("x"), 2])).outputs == 3
    assert equation(lambda: Pair((var("x"), var("y")))).outputs == 2


def test_symbols_is_a_new_list_each_read():
    eq = equation(lambda: var("a") + var("b"))
    first = eq.symbols
    first.append("c")
    assert eq.symbols == ["a", "b"]
    assert eq.symbols is not eq.symbols
    assert type(eq.symbols) is list


def test_model_attributes_are_copied():
    def model():
        """Squares x."""
        return var("x") ** 2

    eq = equation(model)
    assert eq.__name__ == "model"
    assert eq.__qualname__ == "test_model_attributes_are_copied.<locals>.model"
    assert eq.__doc__ == "Squares x."
    assert eq.__module__ == __name__
    eq.note = "kept"
    assert eq.note == "kept"


class Model:
    """A callable object without a name."""

    def __call__(self):
        return var("x")


class Unreadable:
    @property
    def __name__(self):
        raise ValueError("no name here")

    def __call__(self):
        return var("x")


def test_missing_or_unreadable_attributes_are_skipped():
    eq = equation(Model())
    assert not hasattr(eq, "__name__") and not hasattr(eq, "__qualname__")
    assert eq.__doc__ == "A callable object without a name."
    eq = equation(Unreadable())
    assert "__name__" not in vars(eq)
    assert vars(eq)["__module__"] == __name__


def test_refusals():
    refused(zuv.errc.no_graph, lambda: equation(lambda: ()))
    refused(zuv.errc.no_graph, lambda: equation(lambda: []))
    outer = []
    equation(lambda: outer.append(var("x")) or outer[0])
    error = refused(zuv.errc.no_graph, lambda: equation(lambda: outer[0]))
    assert str(error) == "the expression has no graph (a bare literal names none)"
    refused(zuv.errc.no_graph, lambda: equation(lambda: [var("y"), outer[0] + 1]))
    # Combining two traces' expressions is refused, and the refusal surfaces here.
    refused(zuv.errc.no_arena, lambda: equation(lambda: outer[0] + var("y")))
    refused(zuv.errc.no_arena, lambda: equation(lambda: [1.0, zuv.select(var("y"), outer[0], 0) * 2]))


@pytest.mark.parametrize("result, kind", [
    ("x", "str"), (None, "NoneType"), (object(), "object"), ((x for x in [1.0]), "generator"),
    ([1.0, "x"], "str"), ({1.0}, "set"), ({"x": 1.0}, "dict"),
])
def test_outputs_that_are_no_expressions(result, kind):
    with pytest.raises(TypeError) as raised:
        equation(lambda: result)
    assert str(raised.value) == (
        f"a model returns an Expression, a float or an int, or a list or tuple of them; got {kind}")


def test_the_model_is_called_without_arguments():
    with pytest.raises(TypeError):
        equation(lambda x: x)
    with pytest.raises(TypeError):
        equation(1.0)


class ModelFailed(Exception):
    pass


def test_nested_traces_restore_the_outer_arena():
    inner = []

    def failing():
        var("lost")
        raise ModelFailed

    def outer():
        x = var("x")
        inner.append(equation(lambda: var("i") * 2))
        with pytest.raises(ModelFailed):
            equation(failing)
        return x + var("y")  # x and y share the outer arena again

    eq = equation(outer)
    assert eq.symbols == ["x", "y"]
    assert inner[0].symbols == ["i"]
    refused(zuv.errc.no_arena, lambda: var("x"))


def test_a_raising_model_propagates_unchanged():
    error = ModelFailed("boom")

    def model():
        var("x")
        raise error

    with pytest.raises(ModelFailed) as raised:
        equation(model)
    assert raised.value is error
    refused(zuv.errc.no_arena, lambda: var("x"))


def test_threads_trace_at_once():
    count = 4
    inside = threading.Barrier(count)
    results, failures = [None] * count, []

    def model(i):
        a = var(f"a{i}")
        inside.wait()  # every thread is now inside its own trace
        return a * var(f"b{i}") + 1

    def run(i):
        try:
            results[i] = equation(lambda: model(i))
        except Exception as e:  # noqa: BLE001 -- reported below
            failures.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert [eq.symbols for eq in results] == [[f"a{i}", f"b{i}"] for i in range(count)]


@pytest.mark.parametrize("form", [lambda p: None, str, os.fsencode, pathlib.Path], ids=["none", "str", "bytes", "path"])
def test_cache_and_remember_are_keywords(form, tmp_path):
    eq = equation(lambda: var("x"), cache=form(tmp_path / "graph.zuv"), remember=True)
    assert eq.outputs == 1


def test_keyword_only_arguments():
    model = lambda: var("x")  # noqa: E731
    with pytest.raises(TypeError):
        equation(model, None)
    with pytest.raises(TypeError):
        equation(model, cache=1)
    with pytest.raises(TypeError):
        equation(model, remember="yes")
    assert equation(model=model, remember=False).symbols == ["x"]


class PathLike(os.PathLike):
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return str(self.path)


def test_cache_takes_any_path_like(tmp_path):
    assert equation(lambda: 1.0, cache=PathLike(tmp_path / "graph.zuv")).outputs == 1
    assert (tmp_path / "graph.zuv").exists()


def test_expressions_outlive_their_equation():
    kept = []
    eq = equation(lambda: kept.append(var("x") + 1) or kept[0])
    del eq
    assert repr(kept[0] * 2).startswith("Expression(* #")


def test_equation_is_not_constructible():
    with pytest.raises(TypeError):
        zuv.Equation()
