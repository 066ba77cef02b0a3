import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _zuv as zuv


def model():
    x, y = zuv.var("x"), zuv.var("y")
    return [zuv.sin(x) * y + x ** 3, zuv.hypot(x, y)]


@pytest.fixture
def compiled_file(tmp_path):
    eq = zuv.equation(model)
    options = zuv._Options()
    options.backend = zuv.Backend.COMPILE
    eq._options = options
    assert eq.wait_for_kernel()
    path = tmp_path / "compiled.zuv"
    eq.save(path)
    return eq, path


# A fresh process: nothing compiled yet, the secret read from `cache_home`.
def run_fresh(script, cache_home):
    env = dict(os.environ, XDG_CACHE_HOME=str(cache_home))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


ADOPT = """
    import sys
    import _zuv as zuv
    eq = zuv.load(sys.argv[1] if len(sys.argv) > 1 else {path!r})
    print(eq._options.backend.name, eq.uses_kernel)
    print(repr(float(eq.jacobian([0.5, 1.5])[1][0, 0])))
"""


def test_a_loaded_file_adopts_its_kernel_without_compiling(compiled_file):
    eq, path = compiled_file
    cache_home = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    backend, uses_kernel, entry = run_fresh(ADOPT.format(path=str(path)), cache_home)
    assert (backend, uses_kernel) == ("COMPILE", "True")
    assert float(entry) == eq.jacobian(np.array([0.5, 1.5]))[1][0, 0]


def test_another_secret_recompiles(compiled_file, tmp_path):
    _, path = compiled_file
    backend, uses_kernel, _ = run_fresh(ADOPT.format(path=str(path)), tmp_path / "elsewhere")
    assert (backend, uses_kernel) == ("COMPILE", "False")


def test_saving_a_loaded_equation_before_it_runs_keeps_the_kernels(compiled_file, tmp_path):
    # As pickling a once-unpickled equation does (a Dask scheduler passing an argument on).
    _, path = compiled_file
    again = tmp_path / "again.zuv"
    zuv.load(path).save(again)
    cache_home = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    backend, uses_kernel, _ = run_fresh(ADOPT.format(path=str(again)), cache_home)
    assert (backend, uses_kernel) == ("COMPILE", "True")
