import copy
import multiprocessing
import os
import pickle

import numpy as np
import pytest

import zuv

POINTS = np.linspace(0.2, 2.0, 12).reshape(4, 3)


def model():
    x = zuv.vector("x", 4)
    return [np.sum(np.sin(x) * x[::-1]), x[0] * zuv.exp(x[3]) / x[1]]


def results(eq):
    """Every want that a one- or two-output equation answers at many points."""
    return [eq(POINTS), *eq.jacobian(POINTS), eq.gradient(POINTS), *eq.sparse(POINTS),
            *eq.jvp(POINTS, POINTS), *eq.vjp(POINTS, np.ones((eq.outputs, 3))),
            *eq.hessian(POINTS[:, 0])]


def assert_same(a, b):
    assert len(a) == len(b)
    for left, right in zip(a, b):
        np.testing.assert_array_equal(left, right)


def compiled(remember=False):
    eq = zuv.equation(model, remember=remember)
    options = zuv.Options()
    options.backend = zuv.Backend.COMPILE
    options.cache_dir = "/nowhere/in/particular"
    eq._options = options
    assert eq.wait_for_kernel(want=zuv.Want.JACOBIAN)
    return eq


def every_field_changed():
    options = zuv.Options()
    options.backend = zuv.Backend.ADAPT
    options.points = 2**64 - 1
    options.lanes = 4
    options.warm_points = 0
    options.hot_points = 7
    options.time_passes = True
    options.retain_object = False
    options.cache_dir = "/tmp/kernels"
    options.device = "gpu:1"
    options.opt_level = zuv.Level.O1
    options.codegen_level = zuv.Level.O3
    options.slp = True
    options.loop_vectorize = True
    options.veclib = zuv.VecLib.LIBMVEC
    options.contract = False
    return options


@pytest.mark.parametrize("copier", [lambda o: pickle.loads(pickle.dumps(o)), copy.copy, copy.deepcopy],
                         ids=["pickle", "copy", "deepcopy"])
@pytest.mark.parametrize("make", [zuv.Options, every_field_changed, lambda: compiled()._options],
                         ids=["defaults", "every field changed", "an equation's own"])
def test_options_round_trip(copier, make):
    options = make()
    twin = copier(options)
    assert type(twin) is zuv.Options and twin == options
    twin.points = 3
    assert options.points != 3


@pytest.mark.parametrize("copier", [lambda e: pickle.loads(pickle.dumps(e)), copy.copy, copy.deepcopy],
                         ids=["pickle", "copy", "deepcopy"])
@pytest.mark.parametrize("remember", [False, True])
def test_equations_round_trip_with_their_results_and_settings(copier, remember):
    eq = zuv.equation(model, remember=remember)
    twin = copier(eq)
    assert twin is not eq
    assert (twin.symbols, twin.outputs, twin.remember, twin.loaded) == (eq.symbols, eq.outputs, remember, True)
    assert twin._options == eq._options
    assert_same(results(twin), results(eq))


def test_a_text_equation_round_trips():
    eq = zuv.equation(["x*y + sin(x)", "exp(y)/x"])
    assert_same(pickle.loads(pickle.dumps(eq)).jacobian([0.5, 2.0]), eq.jacobian([0.5, 2.0]))


def test_a_copy_is_independent_of_its_original():
    eq = compiled()
    twin = copy.copy(eq)
    assert twin._options.cache_dir == "/nowhere/in/particular"
    twin._options = zuv.Options()
    assert eq._options.backend == zuv.Backend.COMPILE and twin._options.backend == zuv.Backend.INTERPRET
    assert_same(results(twin), results(eq))


def unpickle_and_evaluate(data, cache_home):
    # The per-user secret is read once per process, at first need: from here.
    if cache_home is not None:
        os.environ["XDG_CACHE_HOME"] = cache_home
    eq = pickle.loads(data)
    adopted = eq.uses_kernel
    found = results(eq)
    eq.wait_for_kernel(want=zuv.Want.JACOBIAN)
    return adopted, eq.uses_kernel, eq.remember, eq._options.cache_dir, found


@pytest.mark.unsanitized
@pytest.mark.parametrize("foreign", [False, True], ids=["same user", "another secret"])
def test_kernels_travel_to_a_spawned_process_only_where_the_secret_proves_them(foreign, tmp_path):
    eq = compiled(remember=True)
    expected = results(eq)
    data = pickle.dumps(eq)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        adopted, uses_kernel, remember, cache_dir, found = pool.apply(
            unpickle_and_evaluate, (data, str(tmp_path) if foreign else None))
    # A kernel sealed under another secret is not run: the copy compiles its own.
    assert adopted is not foreign
    assert uses_kernel and remember and cache_dir == "/nowhere/in/particular"
    assert_same(found, expected)
