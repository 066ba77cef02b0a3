"""zuv: traced scalar models with symbolic derivatives, evaluated by interpreters
or LLVM-compiled kernels, exactly to the bit.

Trace a model with ``equation``, then evaluate it with the methods of
``Equation`` or with this package's functions of the same names
(``zuv.jacobian(eq, x)``), which also read points by label (mappings, pandas
Series and DataFrames) and name the key a point lacks::

    import zuv

    def model():
        x, y = zuv.var("x"), zuv.var("y")
        return [x * y + zuv.sin(x), zuv.exp(y) / x]

    eq = zuv.equation(model)
    value, jac = zuv.jacobian(eq, {"x": 0.5, "y": 2.0})

Positional points (arrays, lists) follow ``eq.symbols``, the symbol names
sorted as strings: ``u10`` comes before ``u2``.

Every public name of the compiled module ``_zuv`` is here under the same
name, and ``Options`` is ``_Options``. Equations and options pickle and copy
once this package is imported. Adaptors with optional dependencies
(``zuv.scipy``, ``zuv.dask``) are imported on first use; ``import zuv`` needs
NumPy only.
"""

import types as _types

from _zuv import *  # noqa: F401,F403  (the compiled module's public names)
from _zuv import _Options, __version__  # noqa: F401

from . import _pickle, _tracing  # noqa: F401  (_pickle registers pickling of Equation and _Options)
from ._evaluate import buffer, evaluate, gradient, hessian, hvp, jacobian, jvp, sparse, vjp
from ._tracing import concatenate, equation, load, matrix, select, stack, var, vector

globals().update(_tracing.math_functions)

Options = _Options

# Adaptors whose dependencies are extras; each is imported when first named.
_lazy_submodules = frozenset({"scipy", "dask"})


def __getattr__(name):
    if name in _lazy_submodules:
        import importlib

        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = sorted({name for name in globals() if not name.startswith("_")} | {"_Options"})

# Shown by help() and pickled by reference as zuv.<name>, where users find them.
for _name in __all__:
    if isinstance(globals()[_name], _types.FunctionType):
        globals()[_name].__module__ = __name__
del _name
