"""zuv: traced scalar models with symbolic derivatives, evaluated by interpreters
or LLVM-compiled kernels.

This package is the front door to the compiled module ``_zuv``: every public
name of ``_zuv`` is here under the same name, and ``Options`` is ``_Options``.
Submodules with optional dependencies (SciPy, Dask, ...) are imported on first
use, so ``import zuv`` needs NumPy only.
"""

from _zuv import *  # noqa: F401,F403  (the compiled module's public names)
from _zuv import _Options, __version__  # noqa: F401

Options = _Options

# Adaptors whose dependencies are extras; each is imported when first named.
_lazy_submodules = frozenset({"scipy", "dask"})


def __getattr__(name):
    if name in _lazy_submodules:
        import importlib

        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
