import dask
import dask.array as da
import numpy as np
from dask.distributed import Client, LocalCluster

import zuv
import zuv.dask


def model():
    x, y = zuv.var("x"), zuv.var("y")
    return [zuv.exp(-x * x) * zuv.sin(y), x * y]


if __name__ == "__main__":  # worker processes import this file; only the main one runs it
    eq = zuv.equation(model)
    points = da.random.default_rng(4).random((2, 20_000), chunks=(2, 5_000))  # rows follow eq.symbols

    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None) as cluster, \
            Client(cluster) as client:
        lazy = zuv.dask.jacobian(eq, points)  # dask arrays, one task per chunk
        value, jacobian = dask.compute(*lazy)  # the equation travels to each worker once
        x = points.compute()

    assert value.shape == (2, 20_000) and jacobian.shape == (2, 2, 20_000)
    here = eq.jacobian(x)  # all points on this machine: the same bits
    assert value.tobytes() == here[0].tobytes() and jacobian.tobytes() == here[1].tobytes()
