import inspect
import subprocess
import sys

import numpy as np
import scipy.special

import _zuv
import zuv
from zuv._tracing import _FUNCTIONS

PUBLIC = [n for n in dir(_zuv) if not n.startswith("_")]


def test_every_public_name_of_the_module_is_in_the_package():
    # Either the compiled object itself or a documented function of the same name.
    wrapped = [n for n in PUBLIC if getattr(zuv, n) is not getattr(_zuv, n)]
    assert all(getattr(zuv, n).__module__ == "zuv" and getattr(zuv, n).__name__ == n for n in wrapped)
    assert set(PUBLIC) | {"Options", "_Options"} <= set(zuv.__all__)
    assert zuv.Options is zuv._Options is _zuv._Options
    assert zuv.__version__ == _zuv.__version__


def test_the_package_functions_have_docstrings_and_signatures():
    functions = [getattr(zuv, n) for n in zuv.__all__ if inspect.isfunction(getattr(zuv, n))]
    assert len(functions) >= 45
    assert [f.__name__ for f in functions if not (f.__doc__ or "").strip()] == []
    for function in functions:
        inspect.signature(function)


def test_docstrings_that_take_a_point_state_the_symbol_order():
    for function in [zuv.evaluate, zuv.gradient, zuv.jacobian, zuv.hessian, zuv.jvp, zuv.vjp, zuv.hvp,
                     zuv.sparse, zuv.buffer, zuv.equation, zuv.var]:
        assert "``u10`` before ``u2``" in " ".join(function.__doc__.split()).replace("comes ", ""), function


def test_math_functions_are_every_operation_the_compiled_module_offers():
    # The compiled module makes one function per callable operation from its
    # table; a new operation must not go missing from the package unnoticed.
    compiled = {name for name in dir(_zuv) if (getattr(_zuv, name).__doc__ or "").startswith(f"{name}(x: ")}
    assert set(_FUNCTIONS) == compiled


def test_math_functions_build_what_the_compiled_ones_and_numpy_build():
    def model():
        x, y = zuv.var("x"), zuv.var("y")
        for name, (parameters, _, named) in _FUNCTIONS.items():
            arguments = (x,) if parameters == "x" else (x, y)
            ours = repr(getattr(zuv, name)(*arguments))
            assert ours == repr(getattr(_zuv, name)(*arguments)), name
            # The docstring's advice for arrays builds the same node.
            assert ours == repr(eval(named, {"np": np, "scipy": scipy})(*arguments)), name
            assert named in getattr(zuv, name).__doc__
        return x

    zuv.equation(model)
    assert repr(zuv.max(1.0, 2.0)) == "Expression(2)"


def test_math_functions_work_element_by_element_on_arrays():
    def model():
        u, w = zuv.vector("u", 3), zuv.vector("w", 3)
        for name, (parameters, _, named) in _FUNCTIONS.items():
            arguments = (u,) if parameters == "x" else (u, w)
            ours = getattr(zuv, name)(*arguments)
            assert isinstance(ours, _zuv.ExpressionArray), name
            theirs = eval(named, {"np": np, "scipy": scipy})(*arguments)
            assert [repr(e) for e in ours] == [repr(e) for e in theirs], name
        mixed = zuv.hypot(u, 2.0)
        assert [repr(e) for e in mixed] == [repr(zuv.hypot(e, 2.0)) for e in u]
        return u.sum()

    zuv.equation(model)
    numbers = np.array([0.25, 0.5])
    assert np.array_equal(zuv.atan2(numbers, numbers[::-1]), np.arctan2(numbers, numbers[::-1]))


def test_tracing_functions_forward_their_arguments():
    def model():
        u = zuv.vector("u", 3)
        a = zuv.matrix("A", 2, 3)
        joined = zuv.concatenate([u, a[0]])
        stacked = zuv.stack([u, a[1]], axis=1)
        return [joined.sum(), stacked.sum(), zuv.select(u[0] < u[1], u[2], zuv.var("t"))]

    eq = zuv.equation(model, remember=True)
    assert eq.symbols[:3] == ["A_0_0", "A_0_1", "A_0_2"] and eq.remember
    assert zuv.equation("u_0 * 2").symbols == ["u_0"]


def test_import_loads_no_optional_dependency():
    code = "import sys, zuv; print(sorted({'scipy', 'pandas', 'dask', 'matplotlib'} & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"
