import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_includes"

# Headers of every layer, for the planted trees.
HEADERS = ["include/zuv/rt/ops.h", "libzuv/jit/seal.h", "src/zuv/lib/runtime.h", "src/zuv/rt/graph.h",
           "src/zuv/jit/kernel_slot.h", "src/zuv/io/graph_file.h", "src/zuv/py/gil.h"]


def check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=120)


def test_the_tree_has_no_wrong_way_include():
    done = check(ROOT)
    assert (done.returncode, done.stdout) == (0, "")


@pytest.mark.parametrize("source, include, allowed", [
    ("include/zuv/rt/want.h", '"zuv/rt/ops.h"', True),
    ("include/zuv/rt/want.h", "<vector>", True),
    ("include/zuv/rt/want.h", '"zuv/rt/graph.h"', False),
    ("include/zuv/rt/want.h", '"libzuv/jit/seal.h"', False),
    ("libzuv/jit/emit.cpp", '"libzuv/jit/seal.h"', True),
    ("libzuv/jit/emit.cpp", '"zuv/rt/ops.h"', True),
    ("libzuv/jit/emit.cpp", '"zuv/rt/graph.h"', False),
    ("libzuv/jit/emit.cpp", '"src/zuv/rt/graph.h"', False),
    ("libzuv/jit/emit.cpp", '"zuv/lib/runtime.h"', False),
    ("src/zuv/lib/runtime.h", '"libzuv/jit/seal.h"', True),
    ("src/zuv/lib/runtime.h", '"zuv/rt/graph.h"', False),
    ("src/zuv/rt/hessian.cpp", '"zuv/lib/runtime.h"', True),
    ("src/zuv/rt/hessian.cpp", '"libzuv/jit/seal.h"', False),
    ("src/zuv/rt/hessian.cpp", '"zuv/jit/kernel_slot.h"', False),
    ("src/zuv/rt/hessian.cpp", '"zuv/io/graph_file.h"', False),
    ("src/zuv/rt/hessian.cpp", '"zuv/py/gil.h"', False),
    ("src/zuv/jit/retained.cpp", '"zuv/rt/graph.h"', True),
    ("src/zuv/jit/retained.cpp", '"zuv/io/graph_file.h"', False),
    ("src/zuv/io/restore.cpp", '"zuv/jit/kernel_slot.h"', True),
    ("src/zuv/io/restore.cpp", '"zuv/py/gil.h"', False),
    ("src/zuv/py/module.cpp", '"zuv/io/graph_file.h"', True),
    ("src/zuv/py/module.cpp", '"zuv/rt/missing.h"', False),
])
def test_a_planted_include_is_judged_by_its_layers(tmp_path, source, include, allowed):
    for header in HEADERS:
        (tmp_path / header).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / header).write_text("#pragma once\n")
    (tmp_path / source).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / source).write_text(f"#include {include}\n")
    done = check(tmp_path)
    assert done.returncode == (0 if allowed else 1)
    assert (source in done.stdout) != allowed
