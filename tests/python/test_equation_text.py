import pytest

import _zuv as zuv


def test_one_text_gives_one_output_over_its_names():
    eq = zuv.equation("x*y + sin(z) - 2**-x")
    assert eq.symbols == ["x", "y", "z"]
    assert eq.outputs == 1
    assert eq.loaded is False


@pytest.mark.parametrize("source", ["x + y", b"x + y", bytearray(b"x + y")])
def test_text_types(source):
    assert repr(zuv.equation(source)) == "<zuv.Equation (x, y) -> 1 output>"


@pytest.mark.parametrize("make", [
    lambda texts: texts,
    tuple,
    lambda texts: (t for t in texts),
    lambda texts: dict.fromkeys(texts).keys(),
    lambda texts: {i: t for i, t in enumerate(texts)}.values(),
    lambda texts: map(str.strip, texts),
    lambda texts: (t for t, _ in zip(texts, texts)),
], ids=["list", "tuple", "generator", "keys", "values", "map", "zip"])
def test_collections_of_texts_share_one_arena(make):
    eq = zuv.equation(make(["x + y", "y * x"]))
    assert eq.symbols == ["x", "y"]
    assert eq.outputs == 2


class IterableModel:
    def __iter__(self):
        return iter(["x"])

    def __call__(self):
        return zuv.var("y") * 2


class SequenceOfTexts:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return "x + 1"


# Only the collections named above, and sequences that cannot be called, are
# texts: a model that is also iterable is called, a dict is no collection of texts.
def test_what_is_a_collection_of_texts():
    assert zuv.equation(IterableModel()).symbols == ["y"]
    assert zuv.equation(SequenceOfTexts()).symbols == ["x"]
    assert zuv.equation(frozenset(["x + 1"])).symbols == ["x"]
    with pytest.raises(TypeError, match="'dict' object is not callable"):
        zuv.equation({"x + 1": 1})


def test_a_set_of_texts():
    eq = zuv.equation({"a + b", "c"})
    assert eq.symbols == ["a", "b", "c"]
    assert eq.outputs == 2


def test_a_number_text_is_a_constant_output():
    eq = zuv.equation("2.5e-3")
    assert eq.symbols == []
    assert eq.outputs == 1


@pytest.mark.parametrize("source, code", [
    ("", zuv.errc.bad_syntax),
    ("x +", zuv.errc.bad_syntax),
    ("2x", zuv.errc.bad_syntax),
    ("(x", zuv.errc.bad_syntax),
    ("a < b < c", zuv.errc.bad_syntax),
    ("1e999", zuv.errc.bad_syntax),
    ("foo(x)", zuv.errc.unknown_function),
    ("lt(x, y)", zuv.errc.unknown_function),
    ("sin(x, y)", zuv.errc.wrong_argument_count),
    ("select(x, y)", zuv.errc.wrong_argument_count),
    ("(" * 100_000 + "x" + ")" * 100_000, None),
    ("-" * 100_000 + "x", None),
])
def test_refusals_and_deep_texts(source, code):
    if code is None:
        assert zuv.equation(source).symbols == ["x"]
        return
    with pytest.raises(zuv.Error) as caught:
        zuv.equation(source)
    assert caught.value.code is code


def test_refusal_in_a_later_text_of_a_list():
    with pytest.raises(zuv.Error) as caught:
        zuv.equation(["x", "sin(,)"])
    assert caught.value.code is zuv.errc.bad_syntax


def test_empty_collection_has_no_graph():
    with pytest.raises(zuv.Error) as caught:
        zuv.equation([])
    assert caught.value.code is zuv.errc.no_graph


def test_non_text_items_and_positional_cache_are_refused():
    with pytest.raises(TypeError):
        zuv.equation(["x", 3])
    with pytest.raises(TypeError):
        zuv.equation("x", None)


def test_models_still_reach_the_model_overload():
    def model():
        return zuv.var("x") * 2

    eq = zuv.equation(model)
    assert eq.__name__ == "model"
    assert eq.symbols == ["x"]
