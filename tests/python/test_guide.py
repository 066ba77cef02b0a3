import doctest
import subprocess
import sys
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[2] / "docs"
EXAMPLES = sorted((DOCS / "examples").glob("*.py"))
# Examples that start worker processes.
CLUSTERS = {"dask_cluster.py"}


def run(*arguments, cwd):
    # A process of its own: examples set matplotlib's backend and start clusters.
    return subprocess.run([sys.executable, *arguments], cwd=cwd, capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("example", [
    pytest.param(path, id=path.stem, marks=[pytest.mark.unsanitized] if path.name in CLUSTERS else [])
    for path in EXAMPLES
])
def test_example_runs(example, tmp_path):
    done = run(str(example), cwd=tmp_path)
    assert done.returncode == 0, done.stderr


def test_every_example_is_in_the_guide():
    pages = "".join(page.read_text() for page in DOCS.glob("*.rst"))
    assert [path.name for path in EXAMPLES if f"examples/{path.name}" not in pages] == []


@pytest.mark.unsanitized
def test_guide_builds_without_warnings(tmp_path):
    pytest.importorskip("sphinx")
    done = run("-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html", "-d", str(tmp_path / "doctrees"),
               str(DOCS), str(tmp_path / "html"), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "html" / "sparse.html").read_text().count("<img") >= 1  # the spy figure


@pytest.mark.parametrize("name", ["zuv.scipy", "zuv.dask"])
def test_docstring_examples_run(name):
    module = pytest.importorskip(name)
    assert doctest.testmod(module).failed == 0
