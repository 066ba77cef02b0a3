import numpy as np
import pytest

import zuv

pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import dask  # noqa: E402
import dask.array as da  # noqa: E402
import zuv.dask as zdask  # noqa: E402

POINTS = 1003  # chunks of 250 and a last one of 3: the batched and the scalar interpreter


def model():
    x = zuv.vector("x", 3)
    return [x[0] * x[1] * zuv.sin(x[2]) + x[2] / x[1], zuv.exp(x[0]) * x[2] - zuv.atan2(x[1], x[0])]


def scalar_model():
    a, b, c = zuv.var("a"), zuv.var("b"), zuv.var("c")
    return a * b * b + zuv.cos(c * a) + zuv.log(b * b + 1.0)


def points(rows):
    return np.random.default_rng(7).normal(size=(rows, POINTS))


def weights():
    return np.random.default_rng(8).normal(size=(2, POINTS))


# (function of zuv.dask, how to call the equation's method at all points, its equation, its keywords)
CASES = [
    ("evaluate", model, {}),
    ("gradient", model, {}),
    ("jacobian", model, {}),
    ("hessian", scalar_model, {}),
    ("sparse", model, {}),
    ("sparse", model, {"want": zuv.Want.HESSIAN, "weights": "per point"}),
    ("sparse", model, {"want": zuv.Want.HESSIAN, "weights": [0.5, -2.0]}),
    ("sparse", scalar_model, {"want": zuv.Want.HESSIAN}),
]


def both(name, make, keywords):
    """The lazy results of zuv.dask and the results of the equation's own method at all points at once."""
    eq = zuv.equation(make)
    x = points(eq.arity)
    lazy_keywords, eager_keywords = dict(keywords), dict(keywords)
    if keywords.get("weights") == "per point":
        lazy_keywords["weights"] = da.from_array(weights(), chunks=(1, 100))
        eager_keywords["weights"] = weights()
    elif "weights" in keywords:
        eager_keywords["weights"] = np.repeat(np.array(keywords["weights"])[:, None], POINTS, axis=1)
    lazy = getattr(zdask, name)(eq, da.from_array(x, chunks=(2, 250)), **lazy_keywords)
    eager = getattr(eq, name if name != "evaluate" else "__call__")(x, **eager_keywords)
    return lazy, eager


def assert_same_bits(computed, eager):
    computed = computed if isinstance(computed, tuple) else (computed,)
    eager = eager if isinstance(eager, tuple) else (eager,)
    assert len(computed) == len(eager)
    for got, want in zip(computed, eager):
        assert got.shape == want.shape
        assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize("name, make, keywords", CASES)
def test_chunk_by_chunk_equals_all_points_at_once(name, make, keywords):
    lazy, eager = both(name, make, keywords)
    assert_same_bits(dask.compute(*lazy) if isinstance(lazy, tuple) else lazy.compute(), eager)


def test_points_by_name_broadcast_numbers():
    eq = zuv.equation(scalar_model)
    x = points(3)
    lazy = zdask.evaluate(eq, {"a": da.from_array(x[0], chunks=300), "b": 2.0, "c": da.from_array(x[2], chunks=300)})
    assert lazy.compute().tobytes() == eq({"a": x[0], "b": 2.0, "c": x[2]}).tobytes()


@pytest.mark.parametrize("x, message", [
    ({"a": np.ones(4), "b": 1.0}, r"no values for the symbols \['c'\]"),
    ({"a": np.ones(4), "b": 1.0, "c": 1.0, "d": 2.0}, r"no symbols named \['d'\]"),
    ({"a": np.ones(4), "b": np.ones(5), "c": 1.0}, "1-D values of one length"),
    (np.ones((2, 4)), r"n = 3 .* got shape \(2, 4\)"),
])
def test_refused_points(x, message):
    with pytest.raises(ValueError, match=message):
        zdask.evaluate(zuv.equation(scalar_model), x)


@pytest.fixture(scope="module")
def client():
    # Two worker processes on this machine, reachable on the loopback interface only.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=50) as cluster, \
            distributed.Client(cluster) as client:
        yield client


def gather(client, lazy):
    # A bounded wait: a task that cannot reach a worker would otherwise wait for ever.
    futures = client.compute(list(lazy) if isinstance(lazy, tuple) else [lazy])
    return tuple(future.result(timeout=120) for future in futures)


@pytest.mark.unsanitized
@pytest.mark.parametrize("name, make, keywords", CASES)
def test_a_local_cluster_equals_one_machine(client, name, make, keywords):
    lazy, eager = both(name, make, keywords)
    assert_same_bits(gather(client, lazy), eager)


@pytest.mark.unsanitized
def test_compiled_equations_travel_with_their_kernels(client):
    eq = zuv.equation(model)
    options = zuv.Options()
    options.backend = zuv.Backend.COMPILE
    eq._options = options
    eq.wait_for_kernel(want=zuv.Want.JACOBIAN)
    x = points(3)
    assert_same_bits(gather(client, zdask.jacobian(eq, da.from_array(x, chunks=(3, 256)))),
                     zuv.equation(model).jacobian(x))
    # The scheduler passes the equation on as it received it: the workers adopt its kernel.
    assert client.submit(lambda shipped: shipped.uses_kernel, eq).result(timeout=120)
