"""Backends: when kernels are compiled and installed, what the options do to
them, and kernels against the interpreters bit for bit."""
import gc
import math
import random
import threading

import numpy as np
import pytest

import _zuv as zuv
from _zuv import Backend, Want, equation, var


def refused(code, call):
    with pytest.raises(zuv.Error) as raised:
        call()
    assert raised.value.code is code


def options(**fields):
    o = zuv._Options()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def model_xyz():
    x, y, z = var("x"), var("y"), var("z")
    return [zuv.sin(x) * y + z * z * x, zuv.exp(y) / (1 + z * z)]


def with_options(model=model_xyz, remember=False, **fields):
    eq = equation(model, remember=remember)
    eq._options = options(**fields)
    return eq


# x*y + z differs with and without a fused multiply-add at this point, so a
# result tells which program computed it.
FMA_POINT = [1 + 2**-30, 1 - 2**-30, -1.0]
WITH_FMA, WITHOUT_FMA = -(2.0**-60), 0.0


def fma_model():
    return var("x") * var("y") + var("z")


# --- the backend policy ---


@pytest.mark.parametrize("batches", [[99], [50, 0, 49], [1] * 99])
def test_adapt_compiles_once_the_points_reach_warm_points(batches):
    eq = with_options(backend=Backend.ADAPT, warm_points=100)
    for n in batches:
        eq.jacobian(np.ones((3, n)))
    assert eq.wait_for_kernel() is False
    assert eq.uses_kernel is False
    eq.jacobian([1.0, 2.0, 3.0])
    assert eq.wait_for_kernel() is True
    assert eq.uses_kernel is True
    assert eq.wait_for_kernel(want=Want.VALUE) is False, "points are counted per want"


def test_adapt_counts_points_not_calls():
    eq = with_options(backend=Backend.ADAPT, warm_points=1000)
    eq(np.ones((3, 5000)))
    assert eq.wait_for_kernel(want=Want.VALUE) is True


def long_model(operations=2000):
    def model():
        x, y = var("x"), var("y")
        a = x
        for k in range(operations):
            a = (a * (1.0 + k * 1e-6) + y) * 0.5
        return a

    return model


def test_adapt_asks_at_the_threshold_and_keeps_every_result():
    eq = with_options(long_model(), backend=Backend.ADAPT, warm_points=0)
    x = np.random.default_rng(1).uniform(-1.0, 1.0, (2, 50_000))
    interpreted = eq(x)
    assert eq.wait_for_kernel(want=Want.VALUE) is True, "the threshold asks for a kernel at once"
    for _ in range(10):
        eq.wait_for_kernel(want=Want.VALUE)
        np.testing.assert_array_equal(eq(x), interpreted)


def test_adapt_without_warm_points_compiles_on_first_acquisition():
    eq = with_options(backend=Backend.ADAPT, warm_points=0)
    assert eq.wait_for_kernel() is True
    assert eq.uses_kernel is True
    assert eq.wait_for_kernel(want=Want.HVP) is True


def test_compile_installs_after_waiting():
    eq = with_options(backend=Backend.COMPILE)
    assert eq.wait_for_kernel() is True
    assert eq.uses_kernel is True
    assert eq.wait_for_kernel() is True, "a second wait finds the kernel installed"


@pytest.mark.parametrize("backend", [Backend.INTERPRET, Backend.DEVICE])
def test_interpret_and_device_never_compile(backend):
    eq = with_options(backend=backend)
    expected = equation(model_xyz).hessian([0.5, 1.5, -2.0])
    for want in Want:
        assert eq.wait_for_kernel(want=want) is False
    assert eq.uses_kernel is False
    for got, want in zip(eq.hessian([0.5, 1.5, -2.0]), expected):
        np.testing.assert_array_equal(got, want)


def test_device_status():
    eq = with_options(backend=Backend.DEVICE)
    refused(zuv.errc.no_device, lambda: eq.device_status)
    for backend in (Backend.INTERPRET, Backend.COMPILE, Backend.ADAPT):
        assert with_options(backend=backend).device_status is None


def test_options_read_back_bound_to_the_equation():
    eq = equation(model_xyz)
    bound = eq._options
    assert isinstance(bound, zuv._Options)
    assert bound == zuv._Options()
    bound.warm_points = 7
    assert eq._options.warm_points == 7
    del eq
    gc.collect()
    assert bound.warm_points == 7, "the bound record keeps its equation alive"


def test_equal_options_keep_kernels_and_results():
    eq = with_options(fma_model, remember=True, backend=Backend.COMPILE)
    assert eq.wait_for_kernel() is True
    assert eq(FMA_POINT) == WITH_FMA
    eq._options = options(backend=Backend.COMPILE)
    assert eq.uses_kernel is True, "no wait: the installed kernel stays"
    assert eq(FMA_POINT) == WITH_FMA


def test_different_options_drop_kernels_and_results():
    eq = with_options(fma_model, remember=True, backend=Backend.COMPILE)
    assert eq.wait_for_kernel() is True
    assert eq(FMA_POINT) == WITH_FMA
    assert eq.jacobian(FMA_POINT)[0] == WITH_FMA
    eq._options = options(backend=Backend.ADAPT, contract=False)
    assert eq.uses_kernel is False
    assert eq(FMA_POINT) == WITHOUT_FMA, "the remembered point is computed again"
    assert eq.jacobian(FMA_POINT)[0] == WITHOUT_FMA


def test_fields_set_through_the_bound_record_reset_nothing():
    eq = with_options(fma_model, remember=True, backend=Backend.INTERPRET)
    assert eq(FMA_POINT) == WITH_FMA
    eq._options.backend = Backend.COMPILE
    eq._options.contract = False
    assert eq(FMA_POINT) == WITH_FMA, "the built program stays"
    assert eq.wait_for_kernel(want=Want.VALUE) is False, "its compilation started with the build"
    assert eq.wait_for_kernel(want=Want.GRADIENT) is True, "a new program compiles"
    assert eq.gradient(FMA_POINT)[2] == 1.0

    adapt = with_options(backend=Backend.ADAPT, warm_points=1000)
    adapt.jacobian(np.ones((3, 10)))
    assert adapt.wait_for_kernel() is False
    adapt._options.warm_points = 10
    adapt.jacobian([1.0, 2.0, 3.0])
    assert adapt.wait_for_kernel() is True

    adapt._options.backend = Backend.INTERPRET
    assert adapt.uses_kernel is True, "an installed kernel is not dropped"


def test_assigning_options_while_threads_evaluate():
    eq = equation(fma_model, remember=True)
    stop = threading.Event()
    failures = []

    def evaluate():
        while not stop.is_set():
            if eq(FMA_POINT) not in (WITH_FMA, WITHOUT_FMA):
                failures.append("wrong value")

    threads = [threading.Thread(target=evaluate) for _ in range(3)]
    for thread in threads:
        thread.start()
    try:
        for i in range(200):
            eq._options = options(contract=i % 2 == 0)
            assert eq(FMA_POINT) == (WITH_FMA if i % 2 == 0 else WITHOUT_FMA)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert not failures


# --- kernels against the interpreters ---


def every_operation():
    x, y, z = var("x"), var("y"), var("z")
    u = zuv.tanh(x) * 0.5
    return [
        -x, abs(x - 0.25), zuv.sign(y), zuv.sin(x), zuv.cos(y), zuv.exp(x * 0.5), zuv.tan(u),
        zuv.log(y * y + 1), zuv.log10(abs(z) + 1), zuv.sqrt(y * y + 0.5), zuv.cbrt(x), zuv.asin(u),
        zuv.acos(u), zuv.atan(z), zuv.sinh(x * 0.3), zuv.cosh(y * 0.3), zuv.tanh(z), zuv.asinh(x),
        zuv.acosh(y * y + 1.5), zuv.atanh(u), zuv.erf(z),
        x + y, x - z, x * y * z, x / (z * z + 1), 2.0 / (y * y + 1), zuv.pow(y * y + 0.5, x * 0.3), x**3,
        2.0**x, zuv.atan2(x, y), zuv.hypot(x, z), zuv.max(x, y), zuv.min(y, z),
        zuv.select(x < y, x * z, y * z), zuv.select(x <= z, zuv.sin(y), zuv.cos(x)),
        zuv.select(y > z, x, z), zuv.select(y >= x, x * x, y), zuv.select(x == y, z, x), zuv.select(x != z, y, z),
        x * y + z, z - x * y,
    ]


def every_operation_summed():
    total = 0.0
    for k, output in enumerate(every_operation()):
        total = total + output * (1.0 + k / 8)
    return total


SPECIAL = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, -3.5, 1e-300, -1e300, math.inf, -math.inf, math.nan]
# Method, its second argument (a direction of one value per symbol, or weights
# of one per output), and the wants the equation compiles for it.
METHODS = [
    ("evaluate", None, [Want.VALUE]), ("jacobian", None, [Want.JACOBIAN]), ("gradient", None, [Want.GRADIENT]),
    ("jvp", "symbols", [Want.JVP]), ("vjp", "outputs", [Want.VJP]),
    ("hessian", None, [Want.HESSIAN]), ("hvp", "symbols", [Want.HVP]),
]
# Hessians and their products serve one output; the other wants use many.
MODELS = {"many": every_operation, "one": every_operation_summed}
CASES = [(name, m) for m in METHODS for name in MODELS if name == "one" or m[0] not in ("hessian", "hvp")]


def flat(result):
    if isinstance(result, tuple):
        return [a for part in result for a in flat(part)]
    return [np.asarray(result, dtype=float).ravel()]


def assert_same_bits(got, expected, what):
    """Equal bit for bit; two NaNs agree whatever their payload."""
    for a, b in zip(flat(got), flat(expected), strict=True):
        assert a.shape == b.shape, what
        nan = np.isnan(b)
        np.testing.assert_array_equal(np.isnan(a), nan, err_msg=what)
        np.testing.assert_array_equal(a[~nan].view(np.uint64), b[~nan].view(np.uint64), err_msg=what)


def call(eq, method, second, x, seed):
    if second is None:
        return getattr(eq, method)(x)
    rng = random.Random(seed)
    count = eq.outputs if second == "outputs" else eq.arity
    shape = (count,) + x.shape[1:]
    v = np.array([rng.uniform(-2, 2) for _ in range(int(np.prod(shape)))]).reshape(shape)
    return getattr(eq, method)(x, v)


def points(rng, n, special):
    def one():
        return rng.choice(SPECIAL) if rng.random() < special else rng.uniform(-3, 3)

    return np.array([[one() for _ in range(n)] for _ in range(3)])


@pytest.fixture(scope="module")
def compiled_models():
    """Per model: (interpreted, compiled, compiled and remembering), kernels installed on first need."""
    return {name: (equation(model),
                   with_options(model, backend=Backend.COMPILE, points=1000),
                   with_options(model, remember=True, backend=Backend.COMPILE, points=1000))
            for name, model in MODELS.items()}


@pytest.mark.parametrize("model, method, second, wants", [(name, *m) for name, m in CASES])
def test_kernels_equal_the_interpreter(compiled_models, model, method, second, wants):
    interpreted, compiled, remembered = compiled_models[model]
    for eq in (compiled, remembered):
        for want in wants:
            assert eq.wait_for_kernel(want=want) is True, want
    special = 0.2 if model == "many" else 0.02
    rng = random.Random(method + model)
    for n in [1, 2, 3, 4, 7, 8, 9, 17, 64]:
        x = points(rng, n, special)
        expected = call(interpreted, method, second, x, n)
        assert_same_bits(call(compiled, method, second, x, n), expected, f"{method} at {n} points")
    # Single points, through the last-value cache too: hits, changes, misses.
    x = points(rng, 1, special)[:, 0]
    for step in range(12):
        if step % 3:
            x[rng.randrange(3)] = rng.choice(SPECIAL) if rng.random() < special else rng.uniform(-3, 3)
        expected = call(interpreted, method, second, x.copy(), step)
        for eq in (compiled, remembered):
            assert_same_bits(call(eq, method, second, x.copy(), step), expected, f"{method} step {step}")


# NaNs of either sign meeting in add, mul, a fused multiply-add or a
# subtraction: every engine returns a NaN at the same points, but its sign is
# the first NaN operand's in whatever order each engine's instruction has
# them, so only NaN-ness is promised (the README says so).
@pytest.mark.parametrize("source", ["x + y", "x * y", "x * y + z", "z - x * y", "x - y"])
def test_nans_of_either_sign_stay_nans_in_every_engine(source):
    signed = [math.nan, -math.nan, 1.5]
    x = np.array([[a, b, c] for a in signed for b in signed for c in signed]).T
    compiled = equation(source)
    compiled._options = options(backend=Backend.COMPILE, points=1000)
    assert compiled.wait_for_kernel(want=Want.VALUE) is True
    interpreted = equation(source)
    batched = interpreted(x[:interpreted.arity])
    one_at_a_time = np.array([interpreted(p) for p in x[:interpreted.arity].T])
    for got in (one_at_a_time, compiled(x[:compiled.arity])):
        assert_same_bits(got, batched, source)
    assert np.isnan(batched).sum() == np.isnan(x[:interpreted.arity]).any(axis=0).sum()


UNARY = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin", "acos",
         "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]
BINARY = ["add", "mul", "div", "pow", "atan2", "hypot", "max", "min"]


def random_model(seed, symbols=4, operations=40):
    """A random DAG over every operation, with shared subexpressions."""

    def model():
        rng = random.Random(seed)
        pool = [var(f"s{i}") for i in range(symbols)] + [zuv.Expression(rng.uniform(-2, 2))]

        def pick():
            return pool[-1 - rng.randrange(min(len(pool), 8))] if rng.random() < 0.7 else rng.choice(pool)

        for _ in range(operations):
            kind = rng.random()
            if kind < 0.4:
                pool.append(getattr(zuv, rng.choice(UNARY))(pick()))
            elif kind < 0.85:
                pool.append(getattr(zuv, rng.choice(BINARY))(pick(), pick()))
            elif kind < 0.95:
                a, b = pick(), pick()
                cond = rng.choice([a < b, a <= b, a > b, a >= b])
                pool.append(zuv.select(cond, pick(), pick()))
            else:
                pool.append(pick() * pick() + pick())
        return pool[-3:]

    return model


@pytest.mark.parametrize("lanes", [1, 2, 4, 8])
def test_random_programs_kernels_equal_the_interpreter(lanes):
    for seed in range(2):
        model = random_model(100 * lanes + seed)
        interpreted = equation(model)
        compiled = with_options(model, backend=Backend.COMPILE, lanes=lanes)
        assert compiled.wait_for_kernel() is True
        rng = random.Random(seed)
        counts = sorted({max(1, c) for c in (lanes - 1, lanes, lanes + 1, 2 * lanes - 1, 2 * lanes + 1, 7, 8, 9, 33)})
        for n in counts:
            x = np.array([[rng.choice(SPECIAL) if rng.random() < 0.15 else rng.uniform(-4, 4) for _ in range(n)]
                          for _ in range(interpreted.arity)])
            assert_same_bits(compiled.jacobian(x), interpreted.jacobian(x), f"seed {seed}, {n} points")
