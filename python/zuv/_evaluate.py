"""Evaluation as functions of an equation: the methods of ``Equation`` of the
same names, reading points by label, and a ``buffer`` that never binds a copy."""

import functools

import numpy as np

from _zuv import Error, Want

from ._points import append_doc, as_point, explain, takes_points


def _run(eq, method, x, direction=None):
    # The direction is already in the form the method takes.
    point = as_point(x)
    try:
        return method(point)
    except Error as error:
        raise explain(eq.symbols, (point, direction), error) from None


def _into(eq, method, want, out, **keywords):
    """The method, or the compiled entry point that writes into ``out``."""
    if out is None:
        return method
    return functools.partial(eq.evaluate_into, out=out, want=want, **keywords)


def _writes_out(function):
    return append_doc(function, """
    ``out``: arrays to write the results into instead of new ones, as NumPy's
    ``out=``: one array where the function returns one, else a tuple with an
    array (or None, for a new one) per result, each float64, C-contiguous and
    of the result's shape (the value of one output at one point has shape
    ()). Anything else is refused with TypeError or ValueError saying why;
    nothing is copied. The given arrays are returned.""")


@takes_points
@_writes_out
def evaluate(eq, x, *, out=None):
    """The outputs of ``eq`` at ``x``: ``eq.evaluate(x)``, also ``eq(x)``.

    A float for one output at one point, else an array of shape (m,), with
    the number of points appended when ``x`` holds many (m outputs)."""
    return _run(eq, _into(eq, eq.evaluate, Want.VALUE, out), x)


@takes_points
@_writes_out
def gradient(eq, x, *, out=None):
    """First derivatives of ``eq`` at ``x`` without the value: ``eq.gradient(x)``.

    Shape (m, n), (n,) for one output, with the number of points appended
    when ``x`` holds many (m outputs, n symbols)."""
    return _run(eq, _into(eq, eq.gradient, Want.GRADIENT, out), x)


@takes_points
@_writes_out
def jacobian(eq, x, *, out=None):
    """``(value, jacobian)`` of ``eq`` at ``x``: ``eq.jacobian(x)``.

    The Jacobian has shape (m, n), (n,) for one output, with the number of
    points appended when ``x`` holds many; columns follow ``eq.symbols``."""
    return _run(eq, _into(eq, eq.jacobian, Want.JACOBIAN, out), x)


@takes_points
@_writes_out
def hessian(eq, x, *, out=None):
    """``(value, first derivatives, hessian)`` of ``eq`` at ``x``: ``eq.hessian(x)``.

    The Hessian has shape (m, n, n), (n, n) for one output, with the number
    of points appended when ``x`` holds many (several outputs: one point)."""
    return _run(eq, _into(eq, eq.hessian, Want.HESSIAN, out), x)


@takes_points
@_writes_out
def jvp(eq, x, v, *, out=None):
    """``(value, J v)`` at ``x`` along the direction ``v``: ``eq.jvp(x, v)``.

    ``v`` is a point too (one value per symbol, by name or by position), with
    as many points as ``x``."""
    v = as_point(v)
    return _run(eq, _into(eq, lambda point: eq.jvp(point, v), Want.JVP, out, v=v), x, v)


@takes_points
@_writes_out
def vjp(eq, x, w, *, out=None):
    """``(value, w^T J)`` at ``x`` for output weights ``w``: ``eq.vjp(x, w)``.

    ``w`` holds one value per output, shape (m,) or (m, N); it has no names."""
    return _run(eq, _into(eq, lambda point: eq.vjp(point, w), Want.VJP, out, w=w), x)


@takes_points
@_writes_out
def hvp(eq, x, v, *, out=None):
    """``(value, gradient, H v)`` of a one-output ``eq`` at ``x`` along ``v``:
    ``eq.hvp(x, v)``. ``v`` is a point too, with as many points as ``x``."""
    v = as_point(v)
    return _run(eq, _into(eq, lambda point: eq.hvp(point, v), Want.HVP, out, v=v), x, v)


@takes_points
@_writes_out
def sparse(eq, x, *, want=Want.JACOBIAN, weights=None, out=None):
    """The structural non-zeros of a derivative at ``x``:
    ``eq.sparse(x, want=want, weights=weights)``.

    ``JACOBIAN`` gives ``(value, data)``, ``HESSIAN`` gives
    ``(value, gradient, data)``, with ``data`` in the order of
    ``eq.sparsity(want=want)``. ``weights`` (one per output) make the Hessian
    that of the weighted sum of the outputs."""
    method = lambda point: eq.sparse(point, want=want, weights=weights)  # noqa: E731
    return _run(eq, _into(eq, method, want, out, sparse=True, w=weights), x)


def _unbindable(x):
    # Why the compiled module would bind a converted copy of x, or None.
    if not isinstance(x, np.ndarray):
        return (TypeError, f"a {type(x).__name__} is converted to a new array; bind a NumPy array of float64")
    if x.dtype != np.float64:
        return (TypeError, f"the array's dtype is {x.dtype.str}, not float64 in native byte order")
    if not x.flags.c_contiguous:
        if x.flags.f_contiguous:
            return (ValueError, "the array is in Fortran order; bind one in C order, one row per symbol")
        return (ValueError, "the array is not contiguous (a strided view); bind a C-contiguous array")
    return None


def buffer(eq, x, *, want=Want.JACOBIAN, sparse=False):
    """A ``Call`` bound to the caller's array ``x`` itself: ``eq.buffer(x, ...)``.

    Write new points into ``x`` and call the ``Call`` to refill its result
    arrays in place. ``x`` must be a C-contiguous NumPy array of float64,
    shape (n,) for one point or (n, N) for N points, one row per symbol in
    the order of ``eq.symbols`` (sorted names: ``u10`` before ``u2``).
    Anything else is refused with an error that says why, where
    ``Equation.buffer`` would bind a converted copy that later writes to
    ``x`` never reach."""
    reason = _unbindable(x)
    if reason is not None:
        kind, message = reason
        raise kind(f"buffer binds the array in place: {message}")
    call = eq.buffer(x, want=want, sparse=sparse)
    # A subclass may come back as a base-class view, which is still x's memory.
    if x.size and not np.may_share_memory(call.x, x):
        raise ValueError(f"buffer binds the array in place: a {type(x).__name__} is converted to a new array")
    return call
