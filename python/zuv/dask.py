"""Evaluating an equation at many points held in a ``dask.array``, chunk by chunk.

Points are columns, as everywhere in zuv: an array of shape (n, N) holds N
points, row i being symbol ``eq.symbols[i]`` (the sorted symbol names), or a
mapping from symbol names to 1-D arrays of N values (numbers broadcast). Each
function here mirrors the equation's method of the same name and returns dask
arrays shaped as that method shapes its results (points dimension last), one
chunk per chunk of points. Nothing is computed until you ask (``.compute()``,
``dask.compute``), by whatever scheduler is current: the threads of this
process, or a ``dask.distributed`` cluster when a ``Client`` exists.

The equation enters the task graph once: the scheduler ships it to each worker
that needs it, pickled as its graph file (kernels included; a worker adopts
them only where the per-user secret authenticates them, otherwise it compiles
its own), and every chunk that worker evaluates uses the same equation. Each
chunk is evaluated by the equation's own method on that chunk's points, and
results at a point do not depend on the other points evaluated with it, so the
results are those of evaluating all points on one machine, bit for bit.

Examples
--------
>>> import dask.array as da, zuv, zuv.dask
>>> eq = zuv.equation(lambda: zuv.var("x") * zuv.sin(zuv.var("y")))
>>> points = da.random.random((2, 1_000_000), chunks=(2, 100_000))
>>> value, jacobian = zuv.dask.jacobian(eq, points)   # lazy: (1000000,) and (2, 1000000)
>>> total = value.sum().compute()
"""

import math
from collections.abc import Mapping

import dask
import dask.array as da
import numpy as np

from _zuv import Want

__all__ = ["evaluate", "gradient", "jacobian", "hessian", "sparse"]


def _points(equation, x):
    """`x` as a dask array (n, N) in symbol order, one chunk along the symbols."""
    if isinstance(x, Mapping):
        unknown = [name for name in x if name not in set(equation.symbols)]
        missing = [s for s in equation.symbols if s not in x]
        if unknown or missing:
            raise ValueError(f"no symbols named {unknown}" if unknown else f"no values for the symbols {missing}")
        rows = [da.asarray(x[s], dtype=np.float64) for s in equation.symbols]
        lengths = {row.shape[0] for row in rows if row.ndim == 1}
        if len(lengths) != 1 or any(row.ndim > 1 for row in rows):
            raise ValueError("a mapping of points needs 1-D values of one length (numbers broadcast)")
        (count,) = lengths
        chunks = next(row.chunks[0] for row in rows if row.ndim == 1)
        x = da.stack([da.broadcast_to(row, (count,), chunks=chunks) if row.ndim == 0 else row for row in rows])
    else:
        x = da.asarray(x, dtype=np.float64)
    if x.ndim != 2 or x.shape[0] != equation.arity:
        raise ValueError(f"points of shape (n, N) with n = {equation.arity} (symbols {equation.symbols[:5]}...), "
                         f"got shape {x.shape}")
    return x.rechunk({0: -1})


def _chunk(x, *arrays, equation, method, keywords, names, rows):
    """The method's results at one chunk of points, stacked as rows of one (rows, points) block."""
    results = getattr(equation, method)(x, **keywords, **dict(zip(names, arrays)))
    results = results if isinstance(results, tuple) else (results,)
    block = np.concatenate([np.reshape(r, (-1, x.shape[1])) for r in results]) if len(results) > 1 else \
        np.reshape(results[0], (-1, x.shape[1]))
    assert block.shape[0] == rows
    return block


def _map(equation, x, method, shapes, arrays=None, **keywords):
    """Lazy results of `equation.method` at the points `x`, one dask array per entry of `shapes`.

    `arrays` maps keywords of the method to further (k, N) arrays, chunked along the points as `x`.
    """
    x = _points(equation, x)
    arrays = arrays or {}
    more = [da.asarray(a, dtype=np.float64).rechunk({0: -1, 1: x.chunks[1]}) for a in arrays.values()]
    sizes = [math.prod(shape) for shape in shapes]
    # Not pure: a pure delayed object is named by its hash, which would pickle the equation here.
    block = da.map_blocks(_chunk, x, *more, equation=dask.delayed(equation, pure=False), method=method,
                          keywords=keywords, names=list(arrays), rows=sum(sizes), token=f"zuv-{method}",
                          chunks=((sum(sizes),), x.chunks[1]), dtype=np.float64)
    starts = np.cumsum([0] + sizes)
    out = tuple(block[a:b].reshape(shape + (x.shape[1],)) for a, b, shape in zip(starts, starts[1:], shapes))
    return out if len(out) > 1 else out[0]


def _by_output(equation, *dims):
    """Leading dimensions of a result; the output dimension is dropped for one output."""
    return dims[1:] if equation.outputs == 1 else dims


def evaluate(equation, x):
    """The outputs at the points `x`: shape (outputs, N), or (N,) for one output."""
    return _map(equation, x, "evaluate", [_by_output(equation, equation.outputs)])


def gradient(equation, x):
    """The first derivatives at the points `x`: shape (outputs, n, N), the output dimension dropped for one."""
    m, n = equation.outputs, equation.arity
    return _map(equation, x, "gradient", [_by_output(equation, m, n)])


def jacobian(equation, x):
    """``(value, jacobian)`` at the points `x`, shaped as ``eq.jacobian`` shapes them, from one evaluation."""
    m, n = equation.outputs, equation.arity
    return _map(equation, x, "jacobian", [_by_output(equation, m), _by_output(equation, m, n)])


def hessian(equation, x):
    """``(value, first, hessian)`` of a one-output equation at the points `x`: shapes (N,), (n, N), (n, n, N)."""
    if equation.outputs != 1:
        raise ValueError(f"hessian at many points needs one output; this equation has {equation.outputs}")
    n = equation.arity
    return _map(equation, x, "hessian", [(), (n,), (n, n)])


def sparse(equation, x, *, want=Want.JACOBIAN, weights=None):
    """The structural non-zeros at the points `x`, as ``eq.sparse`` returns them.

    For ``Want.JACOBIAN``: ``(value, data)`` with data of shape (nnz, N) in
    the order of ``eq.sparsity()``. For ``Want.HESSIAN``: ``(value, gradient,
    data)``, the Hessian of the one output or of sum_i w_i f_i when `weights`
    are given, as (outputs,) for every point or (outputs, N) (a dask array is
    chunked along the points as `x`).
    """
    want = Want(want)
    indptr, indices = equation.sparsity(want=want)
    value = _by_output(equation, equation.outputs)
    if want == Want.JACOBIAN:
        return _map(equation, x, "sparse", [value, (len(indices),)], want=want)
    if want != Want.HESSIAN:
        raise ValueError("sparse results are given for Want.JACOBIAN and Want.HESSIAN")
    shapes = [value, (equation.arity,), (len(indices),)]
    if weights is None:
        return _map(equation, x, "sparse", shapes, want=want)
    x = _points(equation, x)
    if not isinstance(weights, da.Array) and np.ndim(weights) == 1:
        column = np.asarray(weights, dtype=np.float64)[:, None]
        weights = da.broadcast_to(column, (column.shape[0], x.shape[1]), chunks=(column.shape[0], x.chunks[1]))
    return _map(equation, x, "sparse", shapes, {"weights": weights}, want=want)
