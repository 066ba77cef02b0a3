"""Many-point calls run in blocks over worker threads: the results are those
of one thread, bit for bit, for every want, engine and result form. The
thread count comes from ZUV_THREADS at import or from set_threads."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _zuv as zuv
from _zuv import Backend, VecLib, Want, equation, var

# Enough points for several blocks of these models on every engine.
POINTS = 200_003


@pytest.fixture
def threads():
    previous = zuv.get_threads()
    yield zuv.set_threads
    zuv.set_threads(previous)


def pair():
    x, y, z = var("x"), var("y"), var("z")
    return [zuv.sin(x) * y + zuv.exp(z * 0.5) * x - zuv.sqrt(y * y + 1.0), zuv.atan2(x, z) * zuv.log(y * y + 2.0)]


def scalar():
    x, y, z = var("x"), var("y"), var("z")
    return zuv.sin(x * y) * zuv.exp(z) + zuv.pow(y * y + 1.0, z) + x * x * z


ENGINES = {
    "interpret": {},
    "kernel": {"backend": Backend.COMPILE},
    "libmvec": {"backend": Backend.COMPILE, "veclib": VecLib.LIBMVEC, "lanes": 4},
    "three-lanes": {"backend": Backend.COMPILE, "veclib": VecLib.LIBMVEC, "lanes": 3},
}

# Each want of each model: how to call it, dense, sparse and as a Call.
RUNS = {
    "value": lambda eq, x, v, w: eq(x),
    "gradient": lambda eq, x, v, w: eq.gradient(x),
    "jacobian": lambda eq, x, v, w: eq.jacobian(x),
    "hessian": lambda eq, x, v, w: eq.hessian(x),
    "jvp": lambda eq, x, v, w: eq.jvp(x, v),
    "vjp": lambda eq, x, v, w: eq.vjp(x, w),
    "hvp": lambda eq, x, v, w: eq.hvp(x, v),
    "sparse jacobian": lambda eq, x, v, w: eq.sparse(x),
    "sparse hessian": lambda eq, x, v, w: eq.sparse(x, want=Want.HESSIAN),
    "weighted hessian": lambda eq, x, v, w: eq.sparse(x, want=Want.HESSIAN, weights=w),
}
CALLS = {"call value": (Want.VALUE, False), "call jacobian": (Want.JACOBIAN, False),
         "call hessian": (Want.HESSIAN, False), "call sparse hessian": (Want.HESSIAN, True),
         "call gradient": (Want.GRADIENT, True)}


def with_engine(model, engine):
    eq = equation(model)
    options = zuv._Options()
    for name, value in ENGINES[engine].items():
        setattr(options, name, value)
    eq._options = options
    return eq


def arrays(result):
    return result if isinstance(result, tuple) else (result,)


def same_bits(a, b):
    return all(np.array_equal(np.asarray(p).view(np.int64), np.asarray(q).view(np.int64))
               for p, q in zip(arrays(a), arrays(b), strict=True))


def inputs(eq, points, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, (eq.arity, points))
    x[1, ::7] = np.nan  # special values travel through every block
    x[2, ::11] = -0.0
    return x, rng.uniform(-1, 1, (eq.arity, points)), rng.uniform(-1, 1, (eq.outputs, points))


def run_all(eq, runs, x, v, w):
    results = {}
    for name, run in runs.items():
        results[name] = run(eq, x, v, w)
    for name, (want, sparse) in CALLS.items():
        if want == Want.HESSIAN and eq.outputs != 1:
            continue
        call = eq.buffer(x, want=want, sparse=sparse)
        call()
        results[name] = tuple(np.copy(getattr(call, part)) for part in ("value", "jacobian", "hessian")
                              if not (part == "value" and want == Want.GRADIENT)
                              and not (part == "jacobian" and want == Want.VALUE)
                              and not (part == "hessian" and want != Want.HESSIAN))
    return results


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("model", [pair, scalar], ids=["pair", "scalar"])
def test_every_thread_count_gives_the_bits_of_one(threads, engine, model):
    eq = with_engine(model, engine)
    runs = {name: run for name, run in RUNS.items()
            if eq.outputs == 1 or name not in ("hessian", "hvp", "sparse hessian")}
    x, v, w = inputs(eq, POINTS)
    if ENGINES[engine]:
        run_all(eq, runs, x[:, :64], v[:, :64], w[:, :64])  # wide kernels, asked for by many points
        wants = [Want.VALUE, Want.JACOBIAN, Want.GRADIENT, Want.JVP, Want.VJP]
        for want in wants + ([Want.HESSIAN, Want.HVP] if eq.outputs == 1 else []):
            assert eq.wait_for_kernel(want=want)
    threads(1)
    one = run_all(eq, runs, x, v, w)
    for count in (2, 3, 8):
        threads(count)
        many = run_all(eq, runs, x, v, w)
        for name in one:
            assert same_bits(one[name], many[name]), f"{name} with {count} threads"


# Around a block: one point, the interpreter's 8 lanes, odd counts, and
# counts that just reach or pass a whole number of blocks.
@pytest.mark.parametrize("points", [1, 7, 8, 9, 1023, 4096, 4097, 8191, 65536, 65537, 100_001])
@pytest.mark.parametrize("engine", ["interpret", "kernel", "libmvec"])
def test_point_counts_around_blocks(threads, points, engine):
    eq = with_engine(scalar, engine)
    x, _, _ = inputs(eq, points, seed=points)
    if engine != "interpret":
        eq.jacobian(x[:, :64].copy() if points >= 64 else np.ones((3, 64)))
        assert eq.wait_for_kernel(want=Want.JACOBIAN)
    threads(1)
    expected = eq.jacobian(x)
    threads(4)
    assert same_bits(expected, eq.jacobian(x))
    if engine == "libmvec":
        return  # a point alone takes the kernel's scalar tail, whose functions are libm's
    # Each point alone gives its column: no block ever sees another's points.
    for j in {0, points // 2, points - 1}:
        value, jacobian = eq.jacobian(x[:, j].copy())
        assert same_bits((value, jacobian), (expected[0][j], expected[1][:, j]))


def cubes():
    return sum(x * x * x for x in (var(f"x{i}") for i in range(9)))


def two_products():
    x, y, z = var("x"), var("y"), var("z")
    return [x * y * z, zuv.sin(x) * y]


def product_and_sine():
    x, y, z = var("x"), var("y"), var("z")
    return x * y * z + zuv.sin(x)


# Models whose dense derivatives have cells no entry names, one such cell
# (result, row, column), and points for several blocks: few cells named (fresh
# arrays come as NumPy's zeros), or many (the blocks zero the rest of fresh
# arrays too).
ZERO_CELLS = {
    "few named, hessian": (cubes, Want.HESSIAN, (2, 0, 1), 60_003),
    "many named, jacobian": (two_products, Want.JACOBIAN, (1, 1, 2), POINTS),
    "many named, hessian": (product_and_sine, Want.HESSIAN, (2, 2, 2), POINTS),
}


# Every block zeroes its own points of those cells: the results of fresh
# arrays, of the caller's arrays and of a Call's, both full of NaN before each
# call, are those of one thread.
@pytest.mark.parametrize("engine", ["interpret", "kernel"])
@pytest.mark.parametrize("case", ZERO_CELLS)
def test_cells_no_entry_names_are_zero_in_every_block(threads, engine, case):
    model, want, (result, row, column), points = ZERO_CELLS[case]
    eq = with_engine(model, engine)
    method = eq.hessian if want == Want.HESSIAN else eq.jacobian
    x = inputs(eq, points)[0]
    if ENGINES[engine]:
        method(x[:, :64].copy())
        assert eq.wait_for_kernel(want=want)
    threads(1)
    expected = method(x)
    assert not expected[result][row, column].view(np.int64).any()
    out = tuple(np.empty_like(e) for e in expected)
    call = eq.buffer(x, want=want)
    parts = ("value", "jacobian", "hessian")[:len(expected)]
    for count in (1, 2, 3):
        threads(count)
        for held in out + tuple(getattr(call, part) for part in parts):
            held.fill(np.nan)
        eq.evaluate_into(x, out, want=want)
        call()
        for name, got in (("fresh", method(x)), ("out", out), ("call", tuple(getattr(call, p) for p in parts))):
            assert same_bits(expected, got), f"{name} with {count} threads"


@pytest.mark.parametrize("bad", [0, -1, 1025, 2**70])
def test_set_threads_refuses_counts_out_of_range(threads, bad):
    with pytest.raises(ValueError, match=f"the thread count is from 1 to 1024, not {bad}"):
        threads(bad)


@pytest.mark.parametrize("bad", [2.0, "2", None, True])
def test_set_threads_takes_an_int(threads, bad):
    with pytest.raises(TypeError, match=f"the thread count is an int, not {type(bad).__name__}"):
        threads(bad)


def test_set_threads_reads_back(threads):
    for count in (1, 3, 1024):
        threads(count)
        assert zuv.get_threads() == count


def import_with(value):
    env = dict(os.environ)
    if value is None:
        env.pop("ZUV_THREADS", None)
    else:
        env["ZUV_THREADS"] = value
    return subprocess.run([sys.executable, "-c", "import _zuv, os; print(_zuv.get_threads(), len(os.sched_getaffinity(0)))"],
                          capture_output=True, text=True, env=env, timeout=60)


@pytest.mark.unsanitized
@pytest.mark.parametrize("value, count", [(None, None), ("", None), ("3", 3), (" 2\n", 2), ("1024", 1024)])
def test_environment_sets_the_count(value, count):
    done = import_with(value)
    assert done.returncode == 0, done.stderr
    threads_used, cores = map(int, done.stdout.split())
    assert threads_used == (cores if count is None else count)


@pytest.mark.unsanitized
@pytest.mark.parametrize("value", ["0", "-2", "two", "2.5", "1025", "99999999999999999999999"])
def test_environment_refuses_what_is_no_count(value):
    done = import_with(value)
    assert done.returncode != 0
    assert f"ImportError: ZUV_THREADS is a whole number of threads from 1 to 1024, not '{value}'" in done.stderr


# Several Python threads evaluating at once, each on points of its own, with
# more threads than cores: each gets its own results, those of one thread.
@pytest.mark.parametrize("engine", ["interpret", "kernel"])
def test_concurrent_callers(threads, engine):
    eq = with_engine(pair, engine)
    points = [inputs(eq, POINTS + k, seed=k)[0] for k in range(4)]
    if engine != "interpret":
        eq.jacobian(points[0])
        assert eq.wait_for_kernel(want=Want.JACOBIAN)
    threads(1)
    expected = [eq.jacobian(x) for x in points]
    threads(3)
    wrong = []

    def caller(k):
        for _ in range(5):
            if not same_bits(eq.jacobian(points[k]), expected[k]):
                wrong.append(k)

    callers = [threading.Thread(target=caller, args=(k,)) for k in range(4)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    assert wrong == []


FORK_AFTER_USE = """
    import os
    import numpy as np
    import _zuv as zuv

    eq = zuv.equation(lambda: zuv.sin(zuv.var("x")) * zuv.exp(zuv.var("y")))
    x = np.random.default_rng(0).uniform(-1, 1, (2, 200_000))
    zuv.set_threads(3)
    expected = eq(x)
    pid = os.fork()
    if pid == 0:
        # The parent's workers do not exist here; the child makes its own.
        ok = np.array_equal(eq(x), expected) and np.array_equal(eq(x), expected)
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert np.array_equal(eq(x), expected)
    print("ok")
"""

# Exit while other threads are inside many-point calls, the workers with them.
EXIT_WHILE_EVALUATING = """
    import threading
    import numpy as np
    import _zuv as zuv

    eq = zuv.equation(lambda: zuv.sin(zuv.var("x")) * zuv.exp(zuv.var("y")))
    x = np.random.default_rng(0).uniform(-1, 1, (2, 300_000))
    zuv.set_threads(3)
    started = threading.Barrier(3)

    def evaluate():
        started.wait()
        while True:
            eq.jacobian(x)

    for _ in range(2):
        threading.Thread(target=evaluate, daemon=True).start()
    started.wait()
    eq(x)
    print("exiting")
"""


@pytest.mark.unsanitized
@pytest.mark.parametrize("script, printed", [(FORK_AFTER_USE, "ok\n"), (EXIT_WHILE_EVALUATING, "exiting\n")],
                         ids=["fork", "exit"])
def test_process_life(script, printed):
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                              timeout=120)
        assert (done.returncode, done.stdout, done.stderr) == (0, printed, "")
