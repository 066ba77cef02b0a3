"""Sparsity patterns and sparse results against the dense methods.

Patterns are compressed rows (indptr, indices), columns ascending: a dense
entry outside the pattern is always zero, and every entry that is not zero
somewhere is in it. Sparse values are the dense method's entries to the bit;
the weighted Hessian is a sum of the outputs' Hessians up to rounding.
"""
import random
import struct

import numpy as np
import pytest

import _zuv as zuv
from _zuv import Want, equation, var
from test_derivatives import MODELS, sample, trace


def refused(code, call):
    with pytest.raises(zuv.Error) as raised:
        call()
    assert raised.value.code is code


def dense_of(indptr, indices, shape):
    """The pattern as a boolean matrix; checks the form on the way."""
    assert indptr.dtype == np.int64 and indices.dtype == np.int64
    assert indptr[0] == 0 and indptr[-1] == len(indices) and len(indptr) == shape[0] + 1
    mask = np.zeros(shape, bool)
    for r in range(shape[0]):
        row = indices[indptr[r]:indptr[r + 1]]
        assert np.all(np.diff(row) > 0), "columns ascend within a row"
        mask[r, row] = True
    return mask


def scatter(indptr, indices, data, shape):
    """The dense matrix of (nnz,) or (nnz, N) data, points last."""
    out = np.zeros(shape + data.shape[1:])
    for r in range(shape[0]):
        out[r, indices[indptr[r]:indptr[r + 1]]] = data[indptr[r]:indptr[r + 1]]
    return out


def random_model(seed, n=7, m=4):
    """Outputs over a few symbols each, through every kind of operation."""
    rng = random.Random(seed)
    unary = [zuv.sin, zuv.exp, zuv.tanh, zuv.atan, lambda t: -t, zuv.abs, zuv.sqrt, zuv.erf]
    binary = [lambda a, b: a * b, lambda a, b: a / (b * b + 2.0), lambda a, b: a + b, zuv.hypot, zuv.max,
              lambda a, b: zuv.select(a < b, a * a, b), lambda a, b: (a * a + 1.0) ** b]

    def build():
        xs = [var(f"x{i}") for i in range(n)]
        outputs = []
        for _ in range(m):
            pool = rng.sample(xs, 3)
            for _ in range(4):
                a, b = rng.choice(pool), rng.choice(pool)
                pool.append(rng.choice(binary)(a, b) if rng.random() < 0.6 else rng.choice(unary)(a * 0.5 + 1.5))
            outputs.append(pool[-1] + pool[-2] * 0.25)
        return outputs

    return equation(build)




def cases():
    for name, symbols, bounds, model in MODELS:
        yield pytest.param(lambda model=model, symbols=symbols: trace(model, symbols), symbols, bounds, id=name)
    for seed in range(6):
        yield pytest.param(lambda seed=seed: random_model(seed), "x" * 7, (0.2, 1.4), id=f"random{seed}")


@pytest.mark.parametrize("make, symbols, bounds", cases())
def test_patterns_hold_every_non_zero_and_no_more(make, symbols, bounds):
    eq = make()
    n, m = eq.arity, eq.outputs
    rng = random.Random(len(symbols))
    jac_mask = dense_of(*eq.sparsity(), (m, n))
    hes_mask = dense_of(*eq.sparsity(want=Want.HESSIAN), (n, n))
    assert np.array_equal(hes_mask, hes_mask.T)
    for _ in range(4):
        p = sample(range(n), bounds, rng)
        _, jac = eq.jacobian(p)
        _, _, hes = eq.hessian(p)
        jac, hes = jac.reshape(m, n), np.asarray(hes).reshape(m, n, n)
        assert np.all(jac[~jac_mask] == 0) and np.all(hes[:, ~hes_mask] == 0)


@pytest.mark.parametrize("make, symbols, bounds", cases())
def test_sparse_values_are_the_dense_entries(make, symbols, bounds):
    eq = make()
    n, m = eq.arity, eq.outputs
    rng = random.Random(symbols)
    one = sample(range(n), bounds, rng)
    many = np.stack([sample(range(n), bounds, rng) for _ in range(11)], axis=1)
    indptr, indices = eq.sparsity()
    for x in (one, many):
        value, data = eq.sparse(x)
        dense_value, jac = eq.jacobian(x)
        assert data.shape == (len(indices),) + x.shape[1:]
        np.testing.assert_array_equal(value, dense_value)
        np.testing.assert_array_equal(scatter(indptr, indices, data, (m, n)), jac.reshape((m, n) + x.shape[1:]))
    if m != 1:
        return
    indptr, indices = eq.sparsity(want=Want.HESSIAN)
    for x in (one, many):
        value, gradient, data = eq.sparse(x, want=Want.HESSIAN)
        dense_value, dense_gradient, hes = eq.hessian(x)
        np.testing.assert_array_equal(value, dense_value)
        np.testing.assert_array_equal(gradient, dense_gradient)
        np.testing.assert_array_equal(scatter(indptr, indices, data, (n, n)), hes)


def banded(width):
    return lambda xs: sum(zuv.sin(xs[i] * xs[j]) for i in range(len(xs)) for j in range(i, min(i + width + 1, len(xs))))


def grid(side):
    def build(xs):
        at = lambda i, j: xs[i * side + j]
        terms = [(at(i, j) - at(i + 1, j)) ** 4 for i in range(side - 1) for j in range(side)]
        terms += [(at(i, j) - at(i, j + 1)) ** 4 for i in range(side) for j in range(side - 1)]
        return sum(terms)
    return build


@pytest.mark.parametrize("build, n, colors", [
    (banded(1), 30, 3),  # tridiagonal
    (banded(2), 30, 5),
    (grid(5), 25, 5),  # five-point stencil: a row holds five entries
])
def test_hessian_colors_of_regular_patterns(build, n, colors):
    eq = equation(lambda: build([var(f"x{i:02d}") for i in range(n)]))
    assert eq.hessian_colors == colors
    indptr, _ = eq.sparsity(want=Want.HESSIAN)
    assert np.diff(indptr).max() == colors


@pytest.mark.parametrize("build, n", [
    (banded(1), 30),
    (grid(5), 25),
    (lambda xs: sum((x ** 2 + xs[-1] ** 2) ** 2 for x in xs[:-1]), 40),  # star-coloured
])
def test_hessian_colors_count_the_first_output_alone(build, n):
    symbols = lambda: [var(f"x{i:02d}") for i in range(n)]
    alone = equation(lambda: build(symbols()))
    both = equation(lambda: (lambda xs: [build(xs), sum(xs) ** 2])(symbols()))
    colors = both.hessian_colors
    assert colors == alone.hessian_colors
    both.hessian(np.linspace(-1.0, 1.0, n))  # builds every output's record
    assert both.hessian_colors == colors


def arrowhead(n):
    """ARWHEAD: every symbol meets the last one, so a distance-2 colouring needs n colours."""
    def build():
        x = [var(f"x{i:03d}") for i in range(n)]
        return sum((x[i] ** 2 + x[-1] ** 2) ** 2 - 4.0 * x[i] + 3.0 for i in range(n - 1))
    return equation(build)


def test_arrowhead_takes_few_colours_and_files_stay_small(tmp_path):
    eq = arrowhead(200)
    assert eq.hessian_colors <= 3
    x = np.linspace(-1.0, 1.0, 200)
    value, gradient, dense = eq.hessian(x)
    indptr, indices = eq.sparsity(want=Want.HESSIAN)
    assert len(indices) == 3 * 200 - 2
    _, _, data = eq.sparse(x, want=Want.HESSIAN)
    np.testing.assert_array_equal(scatter(indptr, indices, data, (200, 200)), dense)
    # Files grow with the entries: twice the symbols, about twice the bytes (a
    # distance-2 colouring's tables, colours x n, would grow four times).
    sizes = []
    for other in (arrowhead(100), eq):
        other.hessian_colors
        other.save(tmp_path / "arrowhead.zuv")
        sizes.append((tmp_path / "arrowhead.zuv").stat().st_size)
    assert sizes[1] < 2.5 * sizes[0]
    loaded = zuv.load(tmp_path / "arrowhead.zuv")
    assert loaded.hessian_colors == eq.hessian_colors
    for a, b in zip(loaded.hessian(x), (value, gradient, dense)):
        np.testing.assert_array_equal(a, b)
    call = loaded.buffer(x, want=Want.HESSIAN)
    call()
    np.testing.assert_array_equal(call.hessian, dense)
    # Entries read from the other triangle are that triangle's derivative: equal up to rounding.
    columns = np.stack([eq.hvp(x, np.eye(200)[j])[2] for j in range(200)], axis=1)
    np.testing.assert_allclose(dense, columns, rtol=1e-14, atol=1e-12)


def arrowhead_among_others(n):
    """An arrowhead beside outputs whose own colourings are distance-2 ones."""
    x = [var(f"x{i:03d}") for i in range(n)]
    arrow = sum((x[i] ** 2 + x[-1] ** 2) ** 2 - 4.0 * x[i] + 3.0 for i in range(n - 1))
    band = sum(zuv.sin(x[i] * x[i + 1]) for i in range(n - 1))
    return [band, arrow, x[0] * x[1] + zuv.exp(x[2])]


def test_an_arrowhead_among_several_outputs_saves_and_loads_its_records(tmp_path):
    eq = equation(lambda: arrowhead_among_others(120))
    x = np.linspace(-1.0, 1.0, 120)
    expected = eq.hessian(x)
    colors = eq.hessian_colors
    w = np.array([0.5, -2.0, 3.0])
    weighted = eq.sparse(x, want=Want.HESSIAN, weights=w)
    eq.save(tmp_path / "a.zuv")
    loaded = zuv.load(tmp_path / "a.zuv")
    assert loaded.hessian_colors == colors == 3
    for got, wanted in zip(loaded.hessian(x), expected):
        np.testing.assert_array_equal(got, wanted)
    for got, wanted in zip(loaded.sparse(x, want=Want.HESSIAN, weights=w), weighted):
        np.testing.assert_array_equal(got, wanted)
    # Saved again, the loaded equation writes the very same file.
    loaded.save(tmp_path / "b.zuv")
    assert (tmp_path / "a.zuv").read_bytes() == (tmp_path / "b.zuv").read_bytes()
    # Every output's Hessian against its own equation's, up to rounding.
    for i, single in enumerate(equation(lambda i=i: arrowhead_among_others(120)[i]) for i in range(3)):
        np.testing.assert_allclose(expected[2][i], single.hessian(x)[2], rtol=1e-14, atol=1e-12)


def test_files_of_several_outputs_grow_with_the_entries(tmp_path):
    # Distance-2 tables of every output would grow with colours x n; twice the
    # symbols must take about twice the bytes, not four times.
    sizes = []
    for n in (150, 300):
        eq = equation(lambda: arrowhead_among_others(n))
        eq.save(tmp_path / f"{n}.zuv")
        sizes.append((tmp_path / f"{n}.zuv").stat().st_size)
    assert sizes[1] < 2.3 * sizes[0]


def format_version(path):
    data = path.read_bytes()
    (kind_size,) = struct.unpack_from("<Q", data, 12)
    return struct.unpack_from("<I", data, 20 + kind_size)[0]


def pair_products(n, count):
    """x_i * x_j for the first `count` pairs i < j: every output's record would
    hold all n symbols and an n-cell colour table for its two entries."""
    x = [var(f"x{i:02d}") for i in range(n)]
    return [x[i] * x[j] for i in range(n) for j in range(i + 1, n)][:count]


def banded_three(n):
    x = [var(f"x{i:02d}") for i in range(n)]
    return [sum(zuv.sin(x[i] * x[i + 1]) for i in range(n - 1)), sum(x[i] * x[i + 1] * x[i + 2] for i in range(n - 2)),
            sum(zuv.exp(x[i + 2] - x[i]) for i in range(n - 2))]


def grid6():
    x = [[var(f"x{i}{j}") for j in range(6)] for i in range(6)]
    return (sum(x[i][j] * x[i][j + 1] for i in range(6) for j in range(5))
            + sum(x[i][j] * x[i + 1][j] for i in range(5) for j in range(6)))


@pytest.mark.parametrize("build, points, version", [
    (lambda: pair_products(64, 1200), 64, 5),
    (lambda: banded_three(30), 30, 3),
    (grid6, 36, 3),
])
def test_large_records_are_saved_compact_and_load_as_they_were(tmp_path, build, points, version):
    eq = equation(build)
    x = np.linspace(-1.0, 1.0, points)
    expected = eq.hessian(x)
    colors = eq.hessian_colors
    eq.save(tmp_path / "a.zuv")
    assert format_version(tmp_path / "a.zuv") == version
    loaded = zuv.load(tmp_path / "a.zuv")
    assert loaded.hessian_colors == colors
    for got, wanted in zip(loaded.hessian(x), expected):
        np.testing.assert_array_equal(got, wanted)
    assert loaded.to_dot() == eq.to_dot()
    assert loaded.nodes(want=Want.HESSIAN) == eq.nodes(want=Want.HESSIAN)
    loaded.save(tmp_path / "b.zuv")
    assert (tmp_path / "a.zuv").read_bytes() == (tmp_path / "b.zuv").read_bytes()
    if version == 5:
        assert (tmp_path / "a.zuv").stat().st_size < 400_000  # its records alone take 2 MB in format 3


def lagrangian_case():
    def build():
        x = [var(f"x{i}") for i in range(6)]
        return [sum((x[i + 1] - x[i] ** 2) ** 2 for i in range(5)), x[0] * x[5] - zuv.exp(x[2]),
                zuv.sin(x[1] * x[3]) + x[4] ** 3, x[2] + 2.0 * x[4]]
    return equation(build)


def test_weighted_hessian_is_the_weighted_sum():
    eq = lagrangian_case()
    rng = np.random.default_rng(3)
    x = rng.uniform(0.2, 1.2, 6)
    w = rng.uniform(-2.0, 2.0, 4)
    indptr, indices = eq.sparsity(want=Want.HESSIAN)
    value, gradient, data = eq.sparse(x, want=Want.HESSIAN, weights=w)
    dense_value, jac = eq.jacobian(x)
    _, _, hessians = eq.hessian(x)
    np.testing.assert_array_equal(value, dense_value)
    # The sum is built symbolically, so its terms are added in another order: rounding only.
    np.testing.assert_allclose(gradient, w @ jac, rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(scatter(indptr, indices, data, (6, 6)), np.tensordot(w, hessians, 1),
                               rtol=1e-14, atol=1e-14)
    xs = rng.uniform(0.2, 1.2, (6, 9))
    ws = rng.uniform(-2.0, 2.0, (4, 9))
    _, gradients, datas = eq.sparse(xs, want=Want.HESSIAN, weights=ws)
    assert gradients.shape == (6, 9) and datas.shape == (len(indices), 9)
    for k in range(9):
        _, g, d = eq.sparse(xs[:, k], want=Want.HESSIAN, weights=ws[:, k])
        np.testing.assert_array_equal(gradients[:, k], g)
        np.testing.assert_array_equal(datas[:, k], d)


def test_refusals():
    eq = lagrangian_case()
    x = np.full(6, 0.5)
    for want in (Want.VALUE, Want.GRADIENT, Want.HVP, Want.VJP, Want.JVP):
        refused(zuv.errc.wrong_column_count, lambda: eq.sparsity(want=want))
        refused(zuv.errc.wrong_column_count, lambda: eq.sparse(x, want=want))
    refused(zuv.errc.wrong_column_count, lambda: eq.sparse(x, want=Want.HESSIAN))
    refused(zuv.errc.wrong_arity, lambda: eq.sparse(x, want=Want.HESSIAN, weights=np.ones(3)))
    refused(zuv.errc.wrong_direction, lambda: eq.sparse(x, want=Want.HESSIAN, weights=np.ones((4, 2))))
    refused(zuv.errc.wrong_column_count, lambda: eq.buffer(x, want=Want.VJP, sparse=True))


def test_compiled_kernel_gives_the_same_values():
    eq = lagrangian_case()
    one = equation(lambda: sum(zuv.sin(var(f"x{i}") * var(f"x{i + 1}")) for i in range(5)))
    xs = np.random.default_rng(5).uniform(0.2, 1.2, (6, 20))
    expected = eq.sparse(xs), one.sparse(xs, want=Want.HESSIAN)
    options = zuv._Options()
    options.backend = zuv.Backend.COMPILE
    eq._options = one._options = options
    assert eq.wait_for_kernel() and one.wait_for_kernel(want=Want.HESSIAN)
    for before, after in zip(expected, (eq.sparse(xs), one.sparse(xs, want=Want.HESSIAN))):
        for a, b in zip(before, after):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("want", [Want.JACOBIAN, Want.GRADIENT, Want.HESSIAN])
@pytest.mark.parametrize("shape", [(6,), (6, 3)])
def test_call_refills_sparse_results_in_place(want, shape):
    eq = equation(lambda: sum(zuv.sin(var(f"x{i}") * var(f"x{i + 1}")) for i in range(5)))
    x = np.random.default_rng(7).uniform(0.2, 1.2, shape)
    call = eq.buffer(x, want=want, sparse=True)
    hessian = want == Want.HESSIAN
    current = lambda: (call.jacobian, call.hessian) if hessian else (call.jacobian,)
    arrays = current()
    for step in range(2):
        call()
        expected = eq.sparse(x, want=Want.HESSIAN)[1:] if hessian else eq.sparse(x)[1:]
        for got, array, wanted in zip(current(), arrays, expected):
            assert got is array
            np.testing.assert_array_equal(got, wanted)
        x += 0.25
