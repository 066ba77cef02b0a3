import pytest

import _zuv as zuv

MESSAGES = [
    "the point supplies fewer values than the expression has symbols",
    "the point supplies one value per symbol, and this one does not",
    "the direction supplies one value per symbol, and this one does not",
    "no symbol of that name",
    "the index does not name a symbol of this expression",
    "wrong number of output columns",
    "no arena is current -- name symbols inside zuv::rt::equation()",
    "the expression has no graph (a bare literal names none)",
    "the arena already backs an equation, so its symbols are final",
    "needs exactly one symbol",
    "an operation the sweep's scalar type does not define",
    "the file could not be read or written",
    "not a zuv graph file, or a format this build does not read",
    "the file's checksum or its structure does not hold",
    "the file loads, but does not describe this equation",
    "the JIT could not bring up a target for this host",
    "the JIT could not take the emitted module",
    "the JIT could not link an object compiled earlier",
    "the emitted module failed verification",
    "the compiled kernel has no such symbol",
    "not an expression this grammar accepts",
    "no function of that name",
    "the function takes a different number of arguments",
    "no OpenCL device with double precision answers the selector",
    "the device's compiler refused the emitted kernel",
    "the device could not run the kernel or move its columns",
]


def test_errc_members_and_docstrings():
    assert zuv.errc.__doc__ == "Why zuv refused; Error.code carries one."
    assert [m.value for m in zuv.errc] == list(range(26))
    assert [m.__doc__ for m in zuv.errc] == MESSAGES
    assert zuv.errc(3).name == "unknown_symbol"
    assert zuv.errc.no_arena == 6


def test_error_class():
    assert issubclass(zuv.Error, RuntimeError)
    assert zuv.Error.__name__ == "Error"
    assert zuv.Error.__module__ == "_zuv"
    assert zuv.Error.__qualname__ == "Error"


def test_refusal_is_translated_into_error_with_code():
    with pytest.raises(zuv.Error) as caught:
        zuv.var("x")
    error = caught.value
    assert error.code is zuv.errc.no_arena
    assert error.args == ("no arena is current -- name symbols inside zuv::rt::equation()",)
    assert str(error) == MESSAGES[6]
