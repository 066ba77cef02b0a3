import subprocess
import sys

import _zuv
import zuv


def test_every_public_name_of_the_module_is_in_the_package():
    public = [n for n in dir(_zuv) if not n.startswith("_")]
    assert [n for n in public if getattr(zuv, n) is not getattr(_zuv, n)] == []
    assert zuv.Options is zuv._Options is _zuv._Options
    assert zuv.__version__ == _zuv.__version__


def test_import_loads_no_optional_dependency():
    code = "import sys, zuv; print(sorted({'scipy', 'pandas', 'dask', 'matplotlib'} & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"
