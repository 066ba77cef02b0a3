import enum
import importlib
import subprocess
import sys
import textwrap

import pytest

import _zuv as zuv


def test_attributes():
    assert zuv.__doc__ == "zuv's runtime expression graph, LLVM JIT and OpenCL device"
    assert zuv.__version__ == "1.3.1"
    assert zuv.has_jit is True
    assert zuv.has_opencl is False


ENUMS = [
    (zuv.Backend, "Whether an equation compiles its graph.", ["INTERPRET", "COMPILE", "ADAPT", "DEVICE"]),
    (zuv.VecLib, "Which vector math library a lane may call.", ["NONE", "AUTO", "LIBMVEC"]),
    (zuv.Level, "LLVM's -O0 to -O3, for the IR pipeline and for codegen.", ["O0", "O1", "O2", "O3"]),
    (zuv.Want, "Which blocks a bound call fills.",
     ["VALUE", "JACOBIAN", "HESSIAN", "HVP", "VJP", "JVP", "GRADIENT"]),
]


@pytest.mark.parametrize("enum_type, doc, names", ENUMS, ids=lambda x: getattr(x, "__name__", None))
def test_option_enums(enum_type, doc, names):
    assert issubclass(enum_type, enum.IntEnum)
    assert enum_type.__doc__ == doc
    assert enum_type.__module__ == "_zuv"
    assert [(m.name, m.value) for m in enum_type] == [(n, i) for i, n in enumerate(names)]


def test_want_is_upper_case_only():
    assert zuv.Want.JACOBIAN == 1
    assert not hasattr(zuv.Want, "Jacobian")


def test_registration_order():
    public = [name for name in vars(zuv) if not name.startswith("__")]
    order = ["has_jit", "has_opencl", "Error", "errc", "Backend", "VecLib", "Level", "Want", "_Options"]
    present = [name for name in public if name in order]
    assert present == order


def test_reimport_gives_the_same_module():
    first = sys.modules.pop("_zuv")
    try:
        again = importlib.import_module("_zuv")
        assert again is first
        assert again.Error is first.Error
    finally:
        sys.modules["_zuv"] = first


# Importing in a sub-interpreter once hung for ever; it is refused, before and
# after the main interpreter has the module, and the main one keeps working.
def test_a_sub_interpreter_cannot_import():
    script = """
        import _testcapi
        probe = (
            "try:\\n"
            "    import _zuv\\n"
            "    print('imported')\\n"
            "except ImportError as e:\\n"
            "    print('refused:', e)\\n"
        )
        _testcapi.run_in_subinterp(probe)
        import _zuv
        _testcapi.run_in_subinterp(probe)
        print(_zuv.equation("x + 1")([2.0]))
    """
    pytest.importorskip("_testcapi")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    refusal = "refused: module _zuv does not support loading in subinterpreters"
    assert done.stdout.splitlines() == [refusal, refusal, "3.0"]
