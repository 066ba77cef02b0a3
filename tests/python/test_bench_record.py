"""The benchmark of record runs end to end in its quickest mode (no timing is asserted)."""
import pathlib
import subprocess
import sys

import pytest

RECORD = pathlib.Path(__file__).resolve().parents[2] / "bench" / "record.py"


def quick_run(*options):
    run = subprocess.run([sys.executable, str(RECORD), "--points", "1000", "--passes", "1", "--no-peers", *options],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    rows = [[cell.strip() for cell in line.strip("|").split("|")] for line in run.stdout.splitlines()
            if line.startswith("| ") and not line.startswith("| model ")]
    return run, rows


@pytest.mark.unsanitized
def test_quick_run_prints_every_engine_and_exact_kernels():
    run, rows = quick_run("--models", "Robertson")
    engines = {(row[1], row[3]): row for row in rows}
    for quantity in ("value", "Jacobian", "Hessian"):
        for engine in ("interpreter, 1 thread", "kernel, 1 thread", "one-lane kernel, 1 thread",
                       "LIBMVEC kernel, 1 thread", "hand-written C"):
            row = engines[(quantity, engine)]
            assert float(row[4]) > 0, row
        for engine in ("kernel, 1 thread", "one-lane kernel, 1 thread"):
            assert engines[(quantity, engine)][-1] == "exact"
        assert engines[(quantity, "LIBMVEC kernel, 1 thread")][-1] == "approx"
    assert "load average" in run.stdout


@pytest.mark.unsanitized
def test_restricted_run_prints_only_the_chosen_rows_in_cpu_time():
    run, rows = quick_run("--models", "robertson,Kinetics", "--quantities", "jacobian", "--clock", "cpu")
    assert {(row[0], row[1]) for row in rows} == {("Robertson", "Jacobian"), ("kinetics", "Jacobian")}
    assert "CPU time" in run.stdout.splitlines()[0]


@pytest.mark.unsanitized
def test_only_models_calling_the_c_library_show_its_calls_alone():
    _, rows = quick_run("--models", "transcendental,Robertson", "--quantities", "value,hessian")
    floors = [row for row in rows if row[3] == "C library calls alone"]
    assert {(row[0], row[1]) for row in floors} == {("transcendental", "value"), ("transcendental", "Hessian")}
    assert all(row[-1] == "floor" and float(row[4]) > 0 for row in floors)
