"""The compiled module's free functions with docstrings and signatures that
``help`` and ``inspect.signature`` can read. Each calls the function of the
same name in ``_zuv`` and returns its result unchanged."""

import importlib

import numpy as np

import _zuv

from ._points import takes_points

_MATH = """

Builds a node of the current trace; on plain numbers it folds at once and
returns a number. On an ``ExpressionArray`` or a NumPy array it works element
by element, as ``{numpy}`` does."""

# name: (parameters, what it computes, the NumPy or SciPy function that does it on arrays)
_FUNCTIONS = {
    "neg": ("x", "The negation -x.", "np.negative"),
    "abs": ("x", "The absolute value |x|.", "np.abs"),
    "sign": ("x", "The sign of x: -1, 0 or 1; NaN for NaN.", "np.sign"),
    "sin": ("x", "The sine of x.", "np.sin"),
    "cos": ("x", "The cosine of x.", "np.cos"),
    "tan": ("x", "The tangent of x.", "np.tan"),
    "exp": ("x", "e raised to x.", "np.exp"),
    "log": ("x", "The natural logarithm of x.", "np.log"),
    "log10": ("x", "The base-10 logarithm of x.", "np.log10"),
    "sqrt": ("x", "The square root of x.", "np.sqrt"),
    "cbrt": ("x", "The cube root of x.", "np.cbrt"),
    "asin": ("x", "The arc sine of x.", "np.arcsin"),
    "acos": ("x", "The arc cosine of x.", "np.arccos"),
    "atan": ("x", "The arc tangent of x.", "np.arctan"),
    "sinh": ("x", "The hyperbolic sine of x.", "np.sinh"),
    "cosh": ("x", "The hyperbolic cosine of x.", "np.cosh"),
    "tanh": ("x", "The hyperbolic tangent of x.", "np.tanh"),
    "asinh": ("x", "The inverse hyperbolic sine of x.", "np.arcsinh"),
    "acosh": ("x", "The inverse hyperbolic cosine of x.", "np.arccosh"),
    "atanh": ("x", "The inverse hyperbolic tangent of x.", "np.arctanh"),
    "erf": ("x", "The error function of x, as the C library's erf.", "scipy.special.erf"),
    "add": ("x, y", "The sum x + y.", "np.add"),
    "mul": ("x, y", "The product x * y.", "np.multiply"),
    "div": ("x, y", "The quotient x / y.", "np.divide"),
    "pow": ("x, y", "x raised to y.", "np.power"),
    "atan2": ("x, y", "The angle of the point (y, x), as the C library's atan2(x, y).", "np.arctan2"),
    "hypot": ("x, y", "The hypotenuse sqrt(x*x + y*y) without undue overflow.", "np.hypot"),
    "max": ("x, y", "The larger of x and y; NaN when either is NaN.", "np.maximum"),
    "min": ("x, y", "The smaller of x and y; NaN when either is NaN.", "np.minimum"),
}


def _elementwise(named):
    # Resolved on first use: erf's array form lives in SciPy, an optional dependency.
    module, _, attribute = named.rpartition(".")
    return getattr(np if module == "np" else importlib.import_module(module), attribute)


def _wrap(name, compiled, parameters, named):
    # A fixed arity per parameter list keeps the signature a real one.
    arrays = (_zuv.ExpressionArray, np.ndarray)
    if parameters == "x":
        def function(x):
            if isinstance(x, arrays):
                return _elementwise(named)(x)
            return compiled(x)
    else:
        def function(x, y):
            if isinstance(x, arrays) or isinstance(y, arrays):
                return _elementwise(named)(x, y)
            return compiled(x, y)
    function.__name__ = function.__qualname__ = name
    return function


def _documented(name):
    parameters, what, numpy_name = _FUNCTIONS[name]
    function = _wrap(name, getattr(_zuv, name), parameters, numpy_name)
    function.__doc__ = what + _MATH.format(numpy=numpy_name)
    return function


math_functions = {name: _documented(name) for name in _FUNCTIONS}


def select(cond, if_true, if_false):
    """``if_true`` where ``cond`` is nonzero (or NaN), ``if_false`` where it is zero.

    Both branches are built; comparisons of expressions (``x < y``, ``x == y``)
    give the 0/1 expressions that ``cond`` expects. ``np.where`` does the same
    on expressions and arrays of them."""
    return _zuv.select(cond, if_true, if_false)


def var(name):
    """The symbol ``name`` of the current trace, as an ``Expression``.

    Only inside a model traced by ``equation``; the same name gives the same
    symbol. Symbols are ordered by their names sorted as strings, which is
    the order of positional points (``u10`` before ``u2``)."""
    return _zuv.var(name)


def vector(name, n):
    """An ``ExpressionArray`` of ``n`` symbols named ``name_0`` ... ``name_{n-1}``.

    The index is zero-padded to the digits of ``n - 1`` (``vector("u", 12)``
    names ``u_00`` to ``u_11``), so the sorted order of positional points is
    the index order. A point fills all of them by the base name:
    ``{"u": values}``. Only inside a traced model."""
    return _zuv.vector(name, n)


def matrix(name, rows, cols):
    """An ``ExpressionArray`` of ``rows`` x ``cols`` symbols ``name_i_j``.

    Each index is zero-padded to the digits of its axis's largest index, so
    the sorted order is row-major. A point fills all of them by the base
    name: ``{"A": values}`` of shape (rows, cols). Only inside a traced model."""
    return _zuv.matrix(name, rows, cols)


def concatenate(arrays, axis=0):
    """Join ``ExpressionArray``s (or arrays of numbers) along an existing axis, as
    ``numpy.concatenate``."""
    return _zuv.concatenate(arrays, axis)


def stack(arrays, axis=0):
    """Join ``ExpressionArray``s (or arrays of numbers) along a new axis, as ``numpy.stack``."""
    return _zuv.stack(arrays, axis)


@takes_points
def equation(source, *, cache=None, remember=False):
    """An ``Equation`` from a model function, a source text or several texts.

    A model is called with no arguments while a fresh trace is current; it
    names symbols with ``var``, ``vector`` or ``matrix`` and returns the
    outputs (an expression, a number, an ``ExpressionArray``, or a list of
    them). A text (``"x*y + sin(x)"``) or an iterable of texts gives one
    output per text.

    ``cache``: a graph file to reuse when it describes the same equation, and
    to write otherwise. ``remember``: keep the last point's results per
    derivative kind and re-evaluate only what depends on changed inputs.

    Equations pickle and copy (once ``zuv`` is imported) as the bytes of their
    graph file, compiled kernels included."""
    return _zuv.equation(source, cache=cache, remember=remember)


def load(path, *, remember=False):
    """The ``Equation`` saved in the graph file ``path`` by ``Equation.save``.

    The model is checked; derivative records and compiled kernels are taken
    from the file only when its seal shows that this user wrote it, and are
    rebuilt otherwise."""
    return _zuv.load(path, remember=remember)
