"""SciPy adaptors: equations as objectives, constraints, residuals and ODE right-hand sides.

SciPy hands its callbacks one flat vector. An equation's positional points
follow its *sorted symbol names* (``eq.symbols``: ``u10`` comes before ``u2``),
which is rarely the order a model's author has in mind. Every adaptor here
therefore maps SciPy's vector to the equation's symbols explicitly:

- ``order`` lists the names of SciPy's variables, position by position. A
  name may also be the base name of a ``zuv.vector`` or ``zuv.matrix``
  (``"x"`` for ``x_000 ... x_999``), which stands for its elements in index
  order. Without ``order``, SciPy's vector is the equation's symbols in
  ``eq.symbols`` order, less those given in ``params`` (and the time of an
  ODE). ``order`` may name variables the equation does not use (a constraint
  that involves a few of the solver's variables): their derivatives are zero.
- ``params`` fixes symbols that SciPy does not vary, by name.

Every symbol of the equation must be placed by one of them, or the adaptor
refuses it with ``ValueError`` naming what is missing. Derivatives come back
in SciPy's order too: gradient entries, Jacobian columns and Hessian rows and
columns follow ``order``.

Each adaptor evaluates the equation once per point for everything the
solver's methods need at that point: the results of the last few points are
kept, keyed on the point's bytes, and the first call at a new point computes
all the kinds of result that the solver has asked for so far (value and
gradient for a quasi-Newton method; value, gradient and Hessian in one pass
for a Newton method). The numbers are those of calling the equation's
methods directly, bit for bit.

Sparse results are ``scipy.sparse.csr_array`` with ``int64`` indices,
columns ascending within each row, built from ``eq.sparse`` without ever
forming a dense matrix; ``sparse=False`` gives dense NumPy arrays from
``eq.jacobian`` and ``eq.hessian`` instead.

A point that a solver only tries (a step a trust region rejects) is
evaluated for everything asked so far too, Hessian included: one pass per
point in all, where feeding SciPy the methods one by one evaluates an
accepted point once per kind of result.
"""

import re
from collections import OrderedDict

import numpy as np
import scipy.optimize
import scipy.sparse

from _zuv import Want

__all__ = ["Objective", "VectorFunction", "RightHandSide", "nonlinear_constraint"]

# Results of this many recent points are kept: SciPy revisits the last accepted
# point after trying others (line searches, trust-region steps).
_KEPT_POINTS = 4

_ELEMENT_SUFFIX = re.compile(r"(_\d+)+")


def _expand(names, symbols):
    """Symbol names of `names`, where a vector's or matrix's base name stands for its elements."""
    present = set(symbols)
    out = []
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"order holds names of symbols, not {type(name).__name__}")
        if name in present:
            out.append(name)
            continue
        elements = [s for s in symbols if s.startswith(name + "_")
                    and _ELEMENT_SUFFIX.fullmatch(s, len(name))]
        out.extend(elements or [name])
    return out


def _listed(names, limit=5):
    shown = ", ".join(repr(n) for n in names[:limit])
    return shown + (f" and {len(names) - limit} more" if len(names) > limit else "")


class _Layout:
    """Where each of SciPy's variables and each fixed value sits in the equation's points."""

    def __init__(self, equation, order, params, time=None):
        symbols = equation.symbols
        column = {s: i for i, s in enumerate(symbols)}
        params = dict(params or {})
        fixed = set(params) | ({time} if time is not None else set())
        unknown = sorted(name for name in fixed if name not in column)
        if unknown:
            raise ValueError(f"{_listed(unknown)} not among the equation's symbols {_listed(symbols)}")
        if order is None:
            names = [s for s in symbols if s not in fixed]
        else:
            names = _expand([order] if isinstance(order, str) else list(order), symbols)
        seen = set()
        twice = [n for n in names if n in seen or seen.add(n)]
        if twice:
            raise ValueError(f"order names {_listed(twice)} more than once")
        both = [n for n in names if n in fixed]
        if both:
            raise ValueError(f"{_listed(both)} given both in order and as a fixed value")
        missing = [s for s in symbols if s not in seen and s not in fixed]
        if missing:
            raise ValueError(f"symbols {_listed(missing)} are neither in order nor in params")

        self.names = names
        self.size = len(names)
        n = len(symbols)
        user = np.array([i for i, name in enumerate(names) if name in column], dtype=np.int64)
        self._columns = np.array([column[names[i]] for i in user], dtype=np.int64)
        self._user = user
        # user_of[c]: SciPy's index of the equation's column c, or -1 for a fixed symbol.
        self._user_of = np.full(n, -1, dtype=np.int64)
        self._user_of[self._columns] = user
        self.identity = self.size == n and np.array_equal(self._columns, np.arange(n))
        self._base = np.zeros(n)
        for name, value in params.items():
            self._base[column[name]] = value
        self._time = column[time] if time is not None else None

    def point(self, x, t=None):
        """The equation's point (or (n, N) points) for SciPy's vector(s) `x` at time `t`."""
        return self._place(x, self._base, t)

    def direction(self, v):
        """The equation's direction for SciPy's `v`: fixed symbols do not move."""
        return self._place(v, np.zeros_like(self._base), 0.0)

    def _place(self, x, base, t):
        x = np.asarray(x, dtype=np.float64)
        if x.shape[:1] != (self.size,) or x.ndim > 2:
            raise ValueError(f"expected {self.size} variables in order {_listed(self.names)}, got shape {x.shape}")
        if self.identity and self._time is None:
            return np.ascontiguousarray(x)
        p = np.empty(base.shape + x.shape[1:])
        p.T[...] = base
        p[self._columns] = x[self._user]
        if self._time is not None:
            p[self._time] = t
        return p

    def vector(self, columns):
        """Per-symbol values (leading axis) as SciPy's vector; unused variables get zeros."""
        if self.identity:
            return columns
        out = np.zeros((self.size,) + columns.shape[1:])
        out[self._user] = columns[self._columns]
        return out

    def dense(self, matrix, axes):
        """A dense result with `axes` counting trailing symbol axes, in SciPy's order."""
        if self.identity:
            return matrix
        for k in range(axes):
            axis = matrix.ndim - 1 - k
            shape = list(matrix.shape)
            shape[axis] = self.size
            out = np.zeros(shape)
            src = [slice(None)] * matrix.ndim
            dst = [slice(None)] * matrix.ndim
            src[axis], dst[axis] = self._columns, self._user
            out[tuple(dst)] = matrix[tuple(src)]
            matrix = out
        return matrix

    def pattern(self, indptr, indices, rows_are_symbols):
        """A compressed-row pattern in SciPy's order, and which stored entries feed it, in order."""
        row = np.repeat(np.arange(len(indptr) - 1, dtype=np.int64), np.diff(indptr))
        if self.identity:
            return indptr, indices, None
        col = self._user_of[indices]
        if rows_are_symbols:
            row = self._user_of[row]
        keep = np.flatnonzero((col >= 0) & (row >= 0))
        take = keep[np.lexsort((col[keep], row[keep]))]
        rows = (self.size if rows_are_symbols else len(indptr) - 1)
        counts = np.bincount(row[take], minlength=rows)
        new_indptr = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
        return new_indptr, col[take], take


class _Sparse:
    """A pattern of the equation's, reordered once, that turns value arrays into CSR arrays."""

    def __init__(self, layout, equation, want, shape):
        indptr, indices = equation.sparsity(want=want)
        self.indptr, self.indices, self._take = layout.pattern(indptr, indices, want == Want.HESSIAN)
        self.shape = shape

    def matrix(self, data):
        data = data[self._take] if self._take is not None else data
        return scipy.sparse.csr_array((data, self.indices, self.indptr), shape=self.shape)

    def ones(self):
        return self.matrix(np.ones(len(self.indices) if self._take is None else len(self._take)))


class _Memo:
    """Results at the last few points, keyed on the bytes of the point (and of the time)."""

    def __init__(self):
        self._entries = OrderedDict()

    def get(self, key):
        entry = self._entries.get(key)
        if entry is None:
            entry = self._entries[key] = {}
            while len(self._entries) > _KEPT_POINTS:
                self._entries.popitem(last=False)
        else:
            self._entries.move_to_end(key)
        return entry


def _key(x, t=None):
    x = np.ascontiguousarray(x, dtype=np.float64)
    return x.tobytes() if t is None else (float(t), x.tobytes())


class Objective:
    """A one-output equation as the objective of ``scipy.optimize.minimize``.

    Parameters
    ----------
    equation : Equation
        An equation with one output.
    order : sequence of str, optional
        SciPy's variables, position by position (see the module's notes);
        by default the equation's symbols in ``eq.symbols`` order, less ``params``.
    params : mapping of str to float, optional
        Symbols held fixed, by name.
    sparse : bool, default True
        Whether `hess` returns a ``scipy.sparse.csr_array`` or a dense array.

    Notes
    -----
    Pass the methods you need: ``minimize(obj.fun, x0, jac=obj.jac,
    hess=obj.hess, method="trust-constr")``, or ``hessp=obj.hessp`` for
    Newton-CG, or ``minimize(obj.value_and_grad, x0, jac=True)``. The first
    call at a new point computes, in one evaluation, every result the solver
    has asked for so far.

    Examples
    --------
    >>> import zuv, zuv.scipy
    >>> from scipy.optimize import minimize
    >>> eq = zuv.equation(lambda: (1 - zuv.var("a")) ** 2 + 100 * (zuv.var("b") - zuv.var("a") ** 2) ** 2)
    >>> obj = zuv.scipy.Objective(eq, order=["a", "b"], sparse=False)  # trust-exact factors a dense Hessian
    >>> result = minimize(obj.fun, [-1.2, 1.0], jac=obj.jac, hess=obj.hess, method="trust-exact")
    """

    def __init__(self, equation, *, order=None, params=None, sparse=True):
        if equation.outputs != 1:
            raise ValueError(f"an objective has one output; this equation has {equation.outputs}")
        self.equation = equation
        self._layout = _Layout(equation, order, params)
        self.order = self._layout.names
        self.sparse = sparse
        self._hessian = None
        self._asked = set()
        self._memo = _Memo()

    def _at(self, x, result):
        self._asked.add(result)
        entry = self._memo.get(_key(x))
        if result not in entry:
            p = self._layout.point(x)
            if "hess" in self._asked:
                if self.sparse:
                    if self._hessian is None:
                        k = self._layout.size
                        self._hessian = _Sparse(self._layout, self.equation, Want.HESSIAN, (k, k))
                    value, grad, data = self.equation.sparse(p, want=Want.HESSIAN)
                    entry["hess"] = self._hessian.matrix(data)
                else:
                    value, grad, hess = self.equation.hessian(p)
                    entry["hess"] = self._layout.dense(hess, 2)
                entry["grad"] = self._layout.vector(grad)
            elif "grad" in self._asked:
                value, grad = self.equation.jacobian(p)
                entry["grad"] = self._layout.vector(grad)
            else:
                value = self.equation(p)
            entry["value"] = value
        return entry[result]

    def fun(self, x):
        """The objective's value at `x` (SciPy's order), a float."""
        return self._at(x, "value")

    def jac(self, x):
        """The gradient at `x`, a new array in SciPy's order."""
        return self._at(x, "grad").copy()

    def value_and_grad(self, x):
        """``(fun(x), jac(x))``, for ``minimize(..., jac=True)``."""
        self._asked.add("grad")
        return self.fun(x), self.jac(x)

    def hess(self, x):
        """The Hessian at `x`: a new ``csr_array``, or a dense array when not `sparse`."""
        return self._at(x, "hess").copy()

    def hessp(self, x, p):
        """The Hessian at `x` times the vector `p`, by ``eq.hvp`` (no Hessian is formed)."""
        self._asked.add("grad")
        entry = self._memo.get(_key(x))
        value, grad, product = self.equation.hvp(self._layout.point(x), self._layout.direction(p))
        entry.setdefault("value", value)
        entry.setdefault("grad", self._layout.vector(grad))
        return self._layout.vector(product)

    @property
    def hess_sparsity(self):
        """The Hessian's pattern in SciPy's order, a ``csr_array`` of ones."""
        k = self._layout.size
        return _Sparse(self._layout, self.equation, Want.HESSIAN, (k, k)).ones()


class _Outputs:
    """Values and Jacobians of all outputs at SciPy's points, kept for the last few points."""

    def __init__(self, equation, layout, sparse):
        self.equation = equation
        self.layout = layout
        self.sparse = sparse
        self._memo = _Memo()
        self._jacobian = None
        self._hessian = None

    def jacobian_pattern(self):
        if self._jacobian is None:
            shape = (self.equation.outputs, self.layout.size)
            self._jacobian = _Sparse(self.layout, self.equation, Want.JACOBIAN, shape)
        return self._jacobian

    def value(self, x, t=None):
        entry = self._memo.get(_key(x, t))
        if "value" not in entry:
            entry["value"] = np.atleast_1d(self.equation(self.layout.point(x, t)))
        return entry["value"].copy()

    def jacobian(self, x, t=None):
        entry = self._memo.get(_key(x, t))
        if "jac" not in entry:
            point = self.layout.point(x, t)
            if self.sparse:
                value, data = self.equation.sparse(point)
                entry["jac"] = self.jacobian_pattern().matrix(np.atleast_1d(data))
            else:
                value, jac = self.equation.jacobian(point)
                entry["jac"] = self.layout.dense(jac.reshape(self.equation.outputs, -1), 1)
            entry["value"] = np.atleast_1d(value)
        return entry["jac"].copy()

    def weighted_hessian(self, x, v):
        k = self.layout.size
        if self._hessian is None:
            self._hessian = _Sparse(self.layout, self.equation, Want.HESSIAN, (k, k))
        weights = np.asarray(v, dtype=np.float64).reshape(self.equation.outputs)
        data = self.equation.sparse(self.layout.point(x), want=Want.HESSIAN, weights=weights)[2]
        matrix = self._hessian.matrix(data)
        return matrix if self.sparse else matrix.toarray()


class VectorFunction:
    """An equation's outputs as a vector function of SciPy's variables.

    For constraints (``fun``, ``jac``, ``hess(x, v)``, see `nonlinear_constraint`)
    and for ``scipy.optimize.least_squares`` residuals
    (``least_squares(r.fun, x0, jac=r.jac)``). Output i of the equation is
    entry i of `fun`'s result and row i of `jac`'s.

    Parameters
    ----------
    equation : Equation
    order : sequence of str, optional
        SciPy's variables, position by position (see the module's notes).
    params : mapping of str to float, optional
        Symbols held fixed, by name.
    sparse : bool, default True
        Whether `jac` and `hess` return ``scipy.sparse.csr_array`` or dense arrays.
    """

    def __init__(self, equation, *, order=None, params=None, sparse=True):
        self.equation = equation
        self._outputs = _Outputs(equation, _Layout(equation, order, params), sparse)
        self.order = self._outputs.layout.names

    def fun(self, x):
        """The outputs at `x` (SciPy's order), a new array of shape (outputs,)."""
        return self._outputs.value(x)

    def jac(self, x):
        """The Jacobian (outputs x variables) at `x`: a new ``csr_array``, or dense."""
        return self._outputs.jacobian(x)

    def hess(self, x, v):
        """sum_i v[i] times the Hessian of output i at `x`, in one pass (``NonlinearConstraint``'s form)."""
        return self._outputs.weighted_hessian(x, v)

    @property
    def jac_sparsity(self):
        """The Jacobian's pattern in SciPy's order, a ``csr_array`` of ones."""
        return self._outputs.jacobian_pattern().ones()


def nonlinear_constraint(equation, lb=-np.inf, ub=np.inf, *, order=None, params=None, sparse=True, **kwargs):
    """The equation's outputs as a ``scipy.optimize.NonlinearConstraint`` ``lb <= eq(x) <= ub``.

    Its ``jac`` is the sparse (or dense) Jacobian and its ``hess(x, v)`` the
    weighted sum of the outputs' Hessians, computed in one pass by
    ``eq.sparse(x, want=Want.HESSIAN, weights=v)``. `order` must name the
    solver's variables as the objective's adaptor does (pass
    ``order=objective.order``). Further keywords (``keep_feasible``) go to
    ``NonlinearConstraint``.
    """
    f = VectorFunction(equation, order=order, params=params, sparse=sparse)
    return scipy.optimize.NonlinearConstraint(f.fun, lb, ub, jac=f.jac, hess=f.hess, **kwargs)


class RightHandSide:
    """An equation as the right-hand side ``dy/dt = f(t, y)`` of ``scipy.integrate.solve_ivp``.

    Output i of the equation is the derivative of state variable i, where
    the state vector follows `order`. Without `order` that is the equation's
    symbols in ``eq.symbols`` order, less `time` and `params`: then the
    equation's outputs must be listed in that same (sorted) order.

    Parameters
    ----------
    equation : Equation
        As many outputs as state variables.
    order : sequence of str, optional
        The state variables, position by position (see the module's notes).
    time : str, optional
        The symbol that stands for t, when the system is not autonomous.
    params : mapping of str to float, optional
        Symbols held fixed, by name.
    sparse : bool, default True
        Whether `jac` returns a ``scipy.sparse.csr_array`` or a dense array.

    Notes
    -----
    ``solve_ivp(rhs, span, y0, method="BDF", jac=rhs.jac)``, or
    ``jac_sparsity=rhs.jac_sparsity`` to let SciPy estimate the Jacobian by
    differences. Called with ``y`` of shape (n, k), `rhs` evaluates k states
    at once (``vectorized=True``).
    """

    def __init__(self, equation, *, order=None, time=None, params=None, sparse=True):
        self.equation = equation
        self._outputs = _Outputs(equation, _Layout(equation, order, params, time), sparse)
        self.order = self._outputs.layout.names
        if equation.outputs != len(self.order):
            raise ValueError(f"{equation.outputs} outputs for {len(self.order)} state variables")

    def __call__(self, t, y):
        """dy/dt at (t, y); y may hold several states as columns."""
        y = np.asarray(y, dtype=np.float64)
        if y.ndim == 2:
            return np.reshape(self.equation(self._outputs.layout.point(y, t)), y.shape)
        return self._outputs.value(y, t)

    def jac(self, t, y):
        """d(dy/dt)/dy at (t, y): a new ``csr_array``, or dense; the time's column is left out."""
        return self._outputs.jacobian(y, t)

    @property
    def jac_sparsity(self):
        """The Jacobian's pattern (outputs x state variables), a ``csr_array`` of ones."""
        return self._outputs.jacobian_pattern().ones()
