import operator

import numpy as np
import pytest

import _zuv as zuv

RNG = np.random.default_rng(7)


def names(base, shape):
    """Element names of a symbol array, as vector/matrix make them."""
    width = [len(str(max(n - 1, 0))) for n in shape]
    if len(shape) == 1:
        return [f"{base}_{i:0{width[0]}d}" for i in range(shape[0])]
    return [f"{base}_{i:0{width[0]}d}_{j:0{width[1]}d}" for i in range(shape[0]) for j in range(shape[1])]


def symbols(shape, kind, base="x"):
    """Symbols of `shape` as an ExpressionArray or as a NumPy object array of Expressions."""
    size = int(np.prod(shape))
    if kind == "array":
        return zuv.vector(base, size).reshape(shape)
    return np.array([zuv.var(n) for n in names(base, (size,))], dtype=object).reshape(shape)


def same_results(model_a, model_b, arity):
    eq_a, eq_b = zuv.equation(model_a), zuv.equation(model_b)
    assert eq_a.symbols == eq_b.symbols
    point = RNG.uniform(0.5, 2.0, arity)
    value_a, jac_a = eq_a.jacobian(point)
    value_b, jac_b = eq_b.jacobian(point)
    assert np.asarray(value_a).tobytes() == np.asarray(value_b).tobytes()
    assert jac_a.tobytes() == jac_b.tobytes()
    return eq_a, eq_b


OPERATORS = [operator.add, operator.sub, operator.mul, operator.truediv, operator.pow,
             operator.lt, operator.le, operator.gt, operator.ge, operator.eq, operator.ne]
SHAPES = [((3,), (3,)), ((2, 3), (3,)), ((2, 1), (1, 3)), ((4,), ()), ((4, 1, 2), (3, 1))]


@pytest.mark.parametrize("op", OPERATORS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("shapes", SHAPES, ids=str)
@pytest.mark.parametrize("other", ["numbers", "symbols"])
def test_broadcasting_matches_object_arrays(op, shapes, other):
    left, right = shapes
    constants = RNG.uniform(0.5, 2.0, right)

    def build(kind):
        def model():
            x = symbols(left, kind)
            if other == "numbers":
                y = constants
            else:
                y = symbols(right, kind, "y") * 3.0
            # Object arrays apply the Python operator element by element (NumPy's
            # own comparisons would ask each result for its truth value).
            result = op(x, y) if kind == "array" else np.frompyfunc(op, 2, 1)(x, y)
            assert result.shape == np.broadcast_shapes(left, right)
            return list(np.asarray(result).ravel()) if kind == "object" else result
        return model

    arity = int(np.prod(left)) + (int(np.prod(right)) if other == "symbols" else 0)
    same_results(build("array"), build("object"), arity)


def test_elementwise_builds_the_same_graph_as_a_scalar_loop():
    def scalar():
        x = [zuv.var(n) for n in names("x", (12,))]
        ev, od = x[::2], x[1::2]
        a = [v ** 2 for v in ev]
        b = [o - s for o, s in zip(od, a)]
        c = [100 * t ** 2 for t in b]
        d = [(1 - v) ** 2 for v in ev]
        return [p + q for p, q in zip(c, d)]

    def array():
        x = zuv.vector("x", 12)
        ev, od = x[::2], x[1::2]
        b = od - ev ** 2
        c = 100 * b ** 2
        return c + (1 - ev) ** 2

    # Same operation order: each array operation over all elements, then the next.
    def scalar_by_operation():
        x = [zuv.var(n) for n in names("x", (12,))]
        ev, od = x[::2], x[1::2]
        b = [o - s for o, s in zip(od, [v ** 2 for v in ev])]
        c = [100 * t for t in [t ** 2 for t in b]]
        return [p + q for p, q in zip(c, [t ** 2 for t in [1 - v for v in ev]])]

    assert zuv.equation(array).to_dot() == zuv.equation(scalar_by_operation).to_dot()
    same_results(array, scalar, 12)


@pytest.mark.parametrize("ufunc", [np.sin, np.exp, np.sqrt, np.arctan, np.tanh, np.negative, np.absolute,
                                   np.square, np.reciprocal, np.sign, np.log10, np.cbrt])
def test_numpy_ufuncs_match_zuv_functions(ufunc):
    name = {"arctan": "atan", "negative": "neg", "absolute": "abs"}.get(ufunc.__name__, ufunc.__name__)
    scalar = {"square": lambda x: x ** 2, "reciprocal": lambda x: 1.0 / x}.get(name) or getattr(zuv, name)

    def array():
        return ufunc(zuv.vector("x", 4))

    def objects():
        return [scalar(x) for x in symbols((4,), "object")]

    def scalar_ufunc():
        return [ufunc(x) for x in symbols((4,), "object")]

    dot = zuv.equation(objects).to_dot()
    assert zuv.equation(array).to_dot() == dot
    assert zuv.equation(scalar_ufunc).to_dot() == dot


def test_binary_functions_and_select_over_arrays():
    def array():
        x = zuv.vector("x", 3)
        return [*np.arctan2(x, 2.0), *np.hypot(1.5, x), *np.maximum(x, x[::-1]), *np.where(x > 1.0, x, 0.0),
                *np.where(x < 1.0, 2.0, x)]

    def objects():
        x = symbols((3,), "object")
        return ([zuv.atan2(v, 2.0) for v in x] + [zuv.hypot(1.5, v) for v in x] + [zuv.max(a, b) for a, b in zip(x, x[::-1])]
                + [zuv.select(v > 1.0, v, 0.0) for v in x] + [zuv.select(v < 1.0, 2.0, v) for v in x])

    same_results(array, objects, 3)


def test_scalar_expressions_keep_their_numpy_behaviour():
    def model():
        x = zuv.var("x")
        mixed = np.array([1.0, 2.0]) + x  # an object array, as before
        assert mixed.dtype == object and repr(mixed[0]) == repr(1.0 + x)
        assert repr(np.sin(x)) == repr(zuv.sin(x))
        assert repr(np.sum(x)) == repr(x)
        assert repr(np.add(x, 2.0)) == repr(x + 2.0)
        return x

    zuv.equation(model)
    assert repr(np.exp(zuv.Expression(0.0))) == "Expression(1)"


# --- views

INDICES = [np.s_[::-1], np.s_[1:5:2], np.s_[-2], np.s_[:, 1], np.s_[::-1, ::2], np.s_[..., 0], np.s_[None, 1:],
           np.s_[1, ::-2], np.s_[-1, -1], np.s_[2:0:-1, None]]


@pytest.mark.parametrize("index", INDICES, ids=str)
def test_indexing_selects_what_numpy_selects(index):
    shape = (4, 5)
    reference = np.array(names("A", shape)).reshape(shape)

    def model():
        A = zuv.matrix("A", *shape)
        got = A[index]
        expected = reference[index]
        if isinstance(got, zuv.Expression):
            assert expected.ndim == 0 and repr(got) == f"Expression({expected})"
        else:
            assert got.shape == expected.shape
            assert [repr(e) for e in np.asarray(got).ravel()] == [f"Expression({n})" for n in expected.ravel()]
        return A

    zuv.equation(model)


def test_views_compose():
    def model():
        A = zuv.matrix("A", 3, 4)
        view = A.T[::-1][1:, ::2].reshape(-1)
        assert view.shape == (6,) and A.T.shape == (4, 3)
        flat = np.array(names("A", (3, 4))).reshape(3, 4).T[::-1][1:, ::2].reshape(-1)
        assert [repr(e) for e in np.asarray(view)] == [f"Expression({n})" for n in flat]
        return view

    assert zuv.equation(model).outputs == 6


def test_join_and_reshape():
    def model():
        x = zuv.vector("x", 4)
        joined = zuv.concatenate([x[:2], np.array([7.0]), x[2:]])
        stacked = np.stack([x, x[::-1]], axis=1)
        assert joined.shape == (5,) and stacked.shape == (4, 2) and np.concatenate([x, x]).shape == (8,)
        assert repr(stacked[3, 1]) == "Expression(x_0)" and repr(joined[2]) == "Expression(7)"
        return [joined.sum(), stacked.reshape(2, 4).T.reshape(8)[1]]

    eq = zuv.equation(model)
    assert list(eq([1.0, 2.0, 3.0, 4.0])) == [17.0, 3.0]



JOINS = [
    ("concatenate", 0, lambda x, A: [x[::-1], x[1:3]]),
    ("concatenate", 0, lambda x, A: [A, A[::-1, ::-1]]),
    ("concatenate", 1, lambda x, A: [A, A[:, ::-2], A[:, :0]]),
    ("concatenate", -1, lambda x, A: [A.T, A.T[:, ::-1]]),
    ("concatenate", 0, lambda x, A: [x[:2], np.array([7.0]), x[2:]]),
    ("concatenate", 1, lambda x, A: [np.full((2, 1), 5.0), A]),
    ("stack", 0, lambda x, A: [x, x[::-1]]),
    ("stack", 1, lambda x, A: [x, x[::-1], np.arange(4.0)]),
]


@pytest.mark.parametrize("join, axis, parts", JOINS, ids=[f"{j}-{a}-{i}" for i, (j, a, _) in enumerate(JOINS)])
def test_joins_place_what_numpy_places(join, axis, parts):
    """Each element lands where NumPy puts it, for symbols and numbers alike."""
    def build(arrays):
        def model():
            x, A = zuv.vector("x", 4), zuv.matrix("A", 2, 3)
            pieces = parts(x, A)
            if arrays:
                return getattr(zuv, join)(pieces, axis)
            objects = [np.asarray(p) if isinstance(p, zuv.ExpressionArray) else p.astype(object) for p in pieces]
            return getattr(np, join)(objects, axis)
        return model

    eq_arrays, eq_objects = zuv.equation(build(True)), zuv.equation(build(False))
    point = RNG.uniform(0.5, 2.0, 10)
    assert eq_arrays.outputs == eq_objects.outputs
    assert np.asarray(eq_arrays(point)).tobytes() == np.asarray(eq_objects(point)).tobytes()


# --- reductions and products

def pairwise(terms, combine):
    if len(terms) == 1:
        return terms[0]
    half = (len(terms) + 1) // 2
    left = pairwise(terms[:half], combine)
    return combine(left, pairwise(terms[half:], combine))


@pytest.mark.parametrize("method,combine", [("sum", operator.add), ("prod", operator.mul), ("max", zuv.max),
                                            ("min", zuv.min)])
@pytest.mark.parametrize("axis", [None, 0, 1, -1])
def test_reductions_are_balanced_trees(method, combine, axis):
    def array():
        A = zuv.matrix("A", 3, 5)
        return getattr(A, method)(axis=axis)

    def scalar():
        A = np.array([zuv.var(n) for n in names("A", (3, 5))], dtype=object).reshape(3, 5)
        if axis is None:
            return pairwise(list(A.ravel()), combine)
        return [pairwise(list(line), combine) for line in np.moveaxis(A, axis, -1)]

    assert zuv.equation(array).to_dot() == zuv.equation(scalar).to_dot()


def test_empty_reductions():
    def model():
        x = zuv.vector("x", 3)
        assert repr(x[:0].sum()) == "Expression(0)" and repr(x[:0].prod()) == "Expression(1)"
        with pytest.raises(ValueError, match="zero-size array to reduction operation maximum"):
            x[:0].max()
        return x

    zuv.equation(model)


def test_dot_and_matmul():
    A = RNG.uniform(-1, 1, (2, 3))

    def array():
        x = zuv.vector("x", 3)
        B = zuv.matrix("B", 3, 2)
        return [*np.exp(A @ x), x @ x, *(x @ B), *(B.T @ B).reshape(-1), *B.dot(x[:2]), *(A @ B).ravel()]

    def scalar():
        x = [zuv.var(n) for n in names("x", (3,))]
        B = np.array([zuv.var(n) for n in names("B", (3, 2))], dtype=object).reshape(3, 2)
        dot = lambda a, b: pairwise([p * q for p, q in zip(a, b)], operator.add)
        return ([zuv.exp(d) for d in [dot(row, x) for row in A]] + [dot(x, x)] + [dot(x, col) for col in B.T]
                + [dot(r, c) for r in B.T for c in B.T] + [dot(row, x[:2]) for row in B]
                + [dot(row, col) for row in A for col in B.T])

    eq_a, eq_s = same_results(array, scalar, 9)
    assert eq_a.to_dot() == eq_s.to_dot()


# --- symbols and points

def test_names_sort_in_index_order():
    eq = zuv.equation(lambda: zuv.vector("u", 12) * 1.0)
    assert eq.symbols == names("u", (12,))
    assert list(eq(np.arange(12.0))) == list(np.arange(12.0))
    eq = zuv.equation(lambda: [zuv.matrix("A", 2, 11), zuv.var("b")])
    assert eq.symbols == names("A", (2, 11)) + ["b"]


def test_points_fill_arrays_by_name():
    def model():
        u, A, t = zuv.vector("u", 11), zuv.matrix("A", 2, 3), zuv.var("t")
        return [*(u * t), *(A.sum(axis=1) + u[:2])]

    eq = zuv.equation(model)
    u, A = np.arange(11.0), np.arange(6.0).reshape(2, 3)
    flat = np.concatenate([A.ravel(), [2.0], u])
    assert list(eq({"u": u, "A": A, "t": 2.0})) == list(eq(flat))
    many = eq({"u": np.stack([u, -u], axis=1), "A": A, "t": [2.0, 3.0]})
    assert many.shape == (13, 2) and list(many[:, 1]) == list(eq(np.concatenate([A.ravel(), [3.0], -u])))
    mixed = dict({n: v for n, v in zip(names("A", (2, 3)), A.ravel())}, u=u, t=2.0)
    assert list(eq(mixed)) == list(eq(flat))
    for point, code in [({"u": u, "A": A}, zuv.errc.wrong_arity), ({"u": u[:3], "A": A, "t": 1.0}, zuv.errc.wrong_arity),
                        ({"u": u, "A": A, "t": 1.0, "v": 1.0}, zuv.errc.unknown_symbol),
                        ({"u": u, "A": A, "t": 1.0, "u_03": 1.0}, zuv.errc.wrong_arity)]:
        with pytest.raises(zuv.Error) as caught:
            eq(point)
        assert caught.value.code == code
    text = zuv.equation("u_0 + 2 * u_1")
    assert text({"u": [1.0, 2.0]}) == 5.0


def test_model_outputs_are_arrays_flattened_in_c_order():
    def model():
        return zuv.matrix("A", 2, 2).T * 2.0

    eq = zuv.equation(model)
    assert eq.outputs == 4 and list(eq([1.0, 2.0, 3.0, 4.0])) == [2.0, 6.0, 4.0, 8.0]
    assert zuv.equation(lambda: np.array([1.0, 2.0]) * zuv.var("x")).outputs == 2


def test_same_vector_twice_is_the_same_symbols():
    def model():
        a, b = zuv.vector("u", 3), zuv.vector("u", 3)
        assert repr(a[1]) == repr(b[1]) == repr(zuv.var("u_1"))
        return a + b

    assert zuv.equation(model).arity == 3


# --- refusals

def refused(build, kind, match):
    def model():
        with pytest.raises(kind, match=match):
            build()
        return 0.0

    zuv.equation(model)


@pytest.mark.parametrize("build,kind,match", [
    (lambda: zuv.vector("x", 3) + zuv.vector("y", 4), ValueError, r"broadcast together with shapes \(3,\) \(4,\)"),
    (lambda: zuv.matrix("A", 2, 3) @ zuv.vector("y", 2), ValueError, r"shapes \(2, 3\) and \(2,\) not aligned"),
    (lambda: zuv.vector("x", 2) + np.array(["a", "b"]), TypeError, "not with an array of dtype <U1"),
    (lambda: zuv.vector("x", 2) * np.array([1j, 2j]), TypeError, "dtype complex128"),
    (lambda: np.sin(zuv.vector("x", 2), out=np.zeros(2)), TypeError, "returned NotImplemented"),
    (lambda: (zuv.var("u"), zuv.vector("u", 3)), ValueError, "the name u is taken by a scalar symbol"),
    (lambda: (zuv.vector("u", 3), zuv.var("u")), ValueError, "the name u is taken by an array of symbols"),
    (lambda: (zuv.var("u_1"), zuv.vector("u", 3)), ValueError, "the element name u_1 of u is taken already"),
    (lambda: (zuv.vector("u_1", 2), zuv.vector("u", 3)), ValueError, "the element name u_1 of u is taken already"),
    (lambda: (zuv.vector("u", 3), zuv.vector("u", 4)), ValueError, "u is an array of symbols of another shape"),
    (lambda: zuv.vector("u", -1), ValueError, "n is 0 to 4294967295"),
    (lambda: zuv.vector("u", 3)[3], IndexError, "index 3 is out of bounds for axis 0 with size 3"),
    (lambda: zuv.vector("u", 3)[[0, 1]], IndexError, "integers, slices"),
    (lambda: zuv.vector("u", 3).reshape(2, 2), ValueError, r"cannot reshape array of size 3 into shape \(2, 2\)"),
    (lambda: bool(zuv.vector("u", 3) > 0), TypeError, "truth value of an ExpressionArray is ambiguous"),
])
def test_refusals(build, kind, match):
    refused(build, kind, match)


def test_operands_of_two_traces_are_refused():
    kept = []
    zuv.equation(lambda: kept.append(zuv.vector("x", 2)) or 0.0)

    def model():
        with pytest.raises(zuv.Error) as caught:
            zuv.vector("x", 2) + kept[0]
        assert caught.value.code == zuv.errc.no_arena
        return kept[0]

    with pytest.raises(zuv.Error) as caught:
        zuv.equation(model)
    assert caught.value.code == zuv.errc.no_graph
    with pytest.raises(zuv.Error) as caught:
        zuv.vector("x", 2)
    assert caught.value.code == zuv.errc.no_arena


def test_scipy_erf_is_zuv_erf():
    special = pytest.importorskip("scipy.special")
    array = zuv.equation(lambda: special.erf(zuv.vector("x", 3))).to_dot()
    assert array == zuv.equation(lambda: [zuv.erf(x) for x in symbols((3,), "object")]).to_dot()
