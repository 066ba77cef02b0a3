import fractions
import math

import pytest

import _zuv as zuv
from _zuv import Expression, select, var

nan = math.nan
inf = math.inf

UNARY = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt",
         "asin", "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]
BINARY = ["add", "mul", "div", "pow", "atan2", "hypot", "max", "min"]
SYMBOL = {"neg": "-", "add": "+", "mul": "*", "div": "/"}


def inside(build):
    """What build() returns when called inside a fresh trace, which adds no node of its own."""
    seen = []

    def model():
        seen.append(build())
        return seen[0]

    try:
        zuv.equation(model)
    except zuv.Error:
        pass  # a refused expression; its repr tells
    return seen[0]


def traced(build):
    """repr of build(x, y) in a fresh trace whose nodes 0 and 1 are x and y."""
    return repr(inside(lambda: build(var("x"), var("y"))))


def number(e):
    """The bare number an Expression holds, read back from its exact repr."""
    text = repr(e)
    assert text.startswith("Expression(") and text.endswith(")")
    return float(text[len("Expression("):-1])


def same(a, b):
    return math.copysign(1, a) == math.copysign(1, b) and (a == b or (math.isnan(a) and math.isnan(b)))


@pytest.mark.parametrize("value, text", [
    (2.0, "Expression(2)"), (0.1, "Expression(0.1)"), (1e100, "Expression(1e+100)"),
    (-0.0, "Expression(-0)"), (inf, "Expression(inf)"), (nan, "Expression(nan)"),
    (3, "Expression(3)"), (True, "Expression(1)"), (fractions.Fraction(1, 4), "Expression(0.25)"),
    (1e5, "Expression(1e+05)"), (1e-4, "Expression(1e-04)"), (1e15, "Expression(1e+15)"),
    (123456.0, "Expression(123456)"), (1e-3, "Expression(0.001)"), (-2.5e-7, "Expression(-2.5e-07)"),
])
def test_repr_of_numbers(value, text):
    assert repr(Expression(value)) == text
    assert repr(Expression(value=value)) == text


def test_repr_of_nodes():
    x = inside(lambda: var("x"))
    assert repr(x) == "Expression(x)"
    assert repr(x + 1) == "Expression(+ #2)"
    assert repr(zuv.sin(x)) == "Expression(sin #3)"
    assert repr(-x) == "Expression(- #4)"
    assert repr(x < 2) == "Expression(< #6)"
    assert repr(x <= 1) == "Expression(<= #7)"
    assert repr(select(x, 1, 2)) == "Expression(select #8)"


# A number with an arena prints through its constant node.
def test_repr_of_a_constant_node():
    x = inside(lambda: var("x"))
    assert repr(x * 0 + 1e5) == "Expression(1e+05)"


# The traced comparisons build their nodes in the order the text form does,
# whatever order the compiler evaluates arguments in: one graph, one file.
@pytest.mark.parametrize("text, build", [
    ("x == y", lambda x, y: x == y),
    ("x != y", lambda x, y: x != y),
])
def test_equality_builds_the_graph_of_its_text(text, build):
    traced_eq = zuv.equation(lambda: build(var("x"), var("y")))
    assert traced_eq.to_dot() == zuv.equation(text).to_dot()


def test_construction_refuses_non_numbers():
    for bad in ["2", None, [1.0], 1j]:
        with pytest.raises(TypeError):
            Expression(bad)


@pytest.mark.parametrize("build, text", [
    (lambda x, y: x + 0, "Expression(x)"),
    (lambda x, y: 0.0 + x, "Expression(x)"),
    (lambda x, y: x - 0, "Expression(x)"),
    (lambda x, y: x * 1, "Expression(x)"),
    (lambda x, y: 1 * x, "Expression(x)"),
    (lambda x, y: x * 0, "Expression(0)"),
    (lambda x, y: -0.0 * x, "Expression(0)"),
    (lambda x, y: x / x, "Expression(1)"),
    (lambda x, y: 0 / x, "Expression(0)"),
    (lambda x, y: x / 1, "Expression(x)"),
    (lambda x, y: x ** 0, "Expression(1)"),
    (lambda x, y: x ** 1, "Expression(x)"),
    (lambda x, y: x ** 2, "Expression(* #3)"),
    (lambda x, y: 2 ** x, "Expression(pow #3)"),
    (lambda x, y: -(-x), "Expression(x)"),
    (lambda x, y: (x / y) * y, "Expression(x)"),
    (lambda x, y: y * (x / y), "Expression(x)"),
    (lambda x, y: x - x, "Expression(+ #3)"),
    (lambda x, y: x == x, "Expression(* #3)"),
    (lambda x, y: x != x, "Expression(+ #6)"),
    (lambda x, y: select(x, y, y), "Expression(y)"),
    (lambda x, y: select(0.0, x, y), "Expression(y)"),
    (lambda x, y: select(nan, x, y), "Expression(x)"),
    (lambda x, y: x * (2 * 3), "Expression(* #3)"),
    (lambda x, y: zuv.sin(zuv.cos(0.0) - 1), "Expression(0)"),
    (lambda x, y: x * nan, "Expression(* #3)"),
])
def test_simplification(build, text):
    assert traced(build) == text


def test_shared_and_ordered_nodes():
    def build():
        x, y = var("x"), var("y")
        return [x + y, y + x, zuv.max(y, x), zuv.max(x, y), x / y, y / x, x < y, y > x, var("x")]

    s, s2, m, m2, q, q2, lt, gt, x2 = inside(build)
    assert repr(s) == repr(s2)
    assert repr(m) == repr(m2)
    assert repr(q) != repr(q2)
    assert repr(lt) == repr(gt)  # y > x is x < y
    assert repr(x2) == "Expression(x)"


@pytest.mark.parametrize("build, expected", [
    (lambda: Expression(1) + 2, 3.0),
    (lambda: 3 + Expression(1), 4.0),
    (lambda: Expression(2) - 5, -3.0),
    (lambda: 1 - Expression(3), -2.0),
    (lambda: Expression(3) * 2, 6.0),
    (lambda: 2 / Expression(4), 0.5),
    (lambda: Expression(1) / 0.0, inf),
    (lambda: Expression(2) ** 10, 1024.0),
    (lambda: 2 ** Expression(3), 8.0),
    (lambda: Expression(1) < 2, 1.0),
    (lambda: Expression(2) <= 1, 0.0),
    (lambda: Expression(1) > 2, 0.0),
    (lambda: Expression(1) >= 1, 1.0),
    (lambda: 1 < Expression(2), 1.0),
    (lambda: Expression(nan) == nan, 0.0),
    (lambda: Expression(nan) != nan, 1.0),
    (lambda: Expression(2) == 2, 1.0),
    (lambda: Expression(2) != 2, 0.0),
    (lambda: -Expression(0.0), -0.0),
    (lambda: abs(Expression(-2)), 2.0),
    (lambda: True + Expression(1), 2.0),
    (lambda: zuv.max(1.0, 2.0), 2.0),
    (lambda: zuv.max(1.0, nan), nan),
    (lambda: zuv.max(0.0, -0.0), 0.0),
    (lambda: zuv.min(0.0, -0.0), -0.0),
    (lambda: zuv.sign(-0.0), 0.0),
    (lambda: zuv.sin(0.0), 0.0),
    (lambda: zuv.hypot(3, 4), 5.0),
    (lambda: zuv.atan2(y=-1, x=0), math.pi),
    (lambda: select(0.0, 1, 2), 2.0),
    (lambda: select(-0.0, 1, 2), 2.0),
    (lambda: select(nan, 1, 2), 1.0),
    (lambda: select(cond=3, if_true=1, if_false=2), 1.0),
])
def test_bare_numbers_fold(build, expected):
    assert same(number(build()), expected)


REFERENCE = {
    "neg": lambda a: -a, "abs": abs, "sign": lambda a: math.copysign(1.0, a) if a else a - a,
    "sin": math.sin, "cos": math.cos, "exp": math.exp, "tan": math.tan, "log": math.log,
    "log10": math.log10, "sqrt": math.sqrt, "cbrt": math.cbrt, "asin": math.asin, "acos": math.acos,
    "atan": math.atan, "sinh": math.sinh, "cosh": math.cosh, "tanh": math.tanh, "asinh": math.asinh,
    "acosh": math.acosh, "atanh": math.atanh, "erf": math.erf,
}


def test_math_functions_are_the_operation_table():
    public = {name for name in dir(zuv) if not name.startswith("_")}
    assert set(UNARY) | set(BINARY) <= public
    assert "lt" not in public and "le" not in public
    for name in UNARY:
        assert zuv.__dict__[name].__doc__.startswith(f"{name}(x: ")
    for name in BINARY:
        assert zuv.__dict__[name].__doc__.startswith(f"{name}(x: ")
        assert ", y: " in zuv.__dict__[name].__doc__


@pytest.mark.parametrize("name", UNARY)
def test_unary_functions(name):
    f = getattr(zuv, name)
    value = 1.5 if name == "acosh" else 0.5
    assert same(number(f(value)), REFERENCE[name](value))
    assert repr(inside(lambda: f(x=var("x")))) == f"Expression({SYMBOL.get(name, name)} #1)"


@pytest.mark.parametrize("name", BINARY)
def test_binary_functions(name):
    f = getattr(zuv, name)
    assert repr(inside(lambda: f(var("x"), y=var("y")))) == f"Expression({SYMBOL.get(name, name)} #2)"
    with pytest.raises(TypeError):
        f(1.0)


def test_functions_refuse_other_types():
    for call in [lambda: zuv.sin("a"), lambda: zuv.sin(None), lambda: select(1, 2),
                 lambda: zuv.sin(1.0, 2.0), lambda: zuv.sin(y=1.0)]:
        with pytest.raises(TypeError):
            call()


class Reflected:
    def __radd__(self, other):
        return "reflected"

    def __rmul__(self, other):
        return "reflected"


def test_unsupported_operands_fall_back_to_python():
    e = Expression(1)
    assert (e == None) is False  # noqa: E711
    assert (e != None) is True  # noqa: E711
    assert (e == "a") is False
    assert e + Reflected() == "reflected"
    assert e * Reflected() == "reflected"
    for call in [lambda: e + "a", lambda: "a" - e, lambda: +e, lambda: e // 2, lambda: 2 // e,
                 lambda: e % 2, lambda: float(e), lambda: int(e), lambda: e + None, lambda: e @ e,
                 lambda: pow(e, 2, 3)]:
        with pytest.raises(TypeError):
            call()


def test_truth_value_is_refused():
    message = "the truth value of an Expression is ambiguous; use select(cond, if_true, if_false)"
    x = inside(lambda: var("x"))
    for call in [lambda: bool(Expression(1)), lambda: bool(x), lambda: not x, lambda: x < 1 and 2,
                 lambda: x in [Expression(2)]]:
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value) == message
    with pytest.raises(TypeError):
        if x == x:
            pass


def test_unhashable():
    assert Expression.__hash__ is None
    with pytest.raises(TypeError):
        hash(Expression(1))
    with pytest.raises(TypeError):
        {Expression(1)}


def test_expressions_keep_their_arena():
    x = inside(lambda: var("x"))
    terms = [x + 1, 1 + x, 2 - x, 2 ** x, select(x, 1, 0.5), zuv.atan2(1, x)]
    del x
    assert [repr(t).split(" ")[0] for t in terms] == ["Expression(+", "Expression(+", "Expression(+",
                                                     "Expression(pow", "Expression(select", "Expression(atan2"]
    assert repr(terms[0] * terms[1]).startswith("Expression(* #")


def test_var_outside_a_trace():
    with pytest.raises(zuv.Error) as raised:
        var("x")
    message = "no arena is current -- name symbols inside zuv::rt::equation()"
    assert raised.value.code is zuv.errc.no_arena
    assert str(raised.value) == message
    assert raised.value.args == (message,)


def test_var_names():
    eq = zuv.equation(lambda: [var("x"), var(b"x"), var(bytearray(b"x")), var(name="")])
    assert eq.symbols == ["", "x"]
    assert repr(inside(lambda: var(b"\xff"))) == "Expression(\udcff)"
    for bad in [1, None, ["x"]]:
        with pytest.raises(TypeError):
            inside(lambda: var(bad))


def test_arenas_never_mix():
    x = inside(lambda: var("x"))
    combos = [
        lambda y: x + y, lambda y: y - x, lambda y: x == y, lambda y: zuv.hypot(y, x),
        lambda y: select(x, y, 1.0), lambda y: select(1.0, y, x), lambda y: (x * y + 1) * 3,
    ]
    for combine in combos:
        refused = inside(lambda: combine(var("y")))
        assert repr(refused) == "Expression(refused: no_arena)"
