import copy
import os
import pickle
import tempfile

import numpy as np

import zuv


def model():
    x = zuv.vector("x", 100)
    return np.sum(np.exp(x[1:] - x[:-1])) + np.sum(x**2)


folder = tempfile.mkdtemp()
path = os.path.join(folder, "model.zuv")

eq = zuv.equation(model)
options = zuv.Options()
options.backend = zuv.Backend.COMPILE
eq._options = options
point = np.linspace(0.0, 1.0, 100)
first = eq.hessian(point)
eq.wait_for_kernel(want=zuv.Want.HESSIAN)
eq.save(path)  # the graph, the derivative records and the kernels' object code

loaded = zuv.load(path)
assert loaded.loaded and loaded.symbols == eq.symbols
assert all(np.asarray(a).tobytes() == np.asarray(b).tobytes() for a, b in zip(loaded.hessian(point), first))
eq.verify(path)  # raises zuv.Error unless the file describes this equation

# cache=: reuse the file when it holds the same model, else trace and write it.
cached = zuv.equation(model, cache=os.path.join(folder, "cached.zuv"))
again = zuv.equation(model, cache=os.path.join(folder, "cached.zuv"))
assert not cached.loaded and again.loaded

# Equations pickle and copy as their graph files (for multiprocessing, joblib, Dask).
clone = pickle.loads(pickle.dumps(eq))
assert clone(point) == eq(point) == copy.deepcopy(eq)(point)

try:
    zuv.load(os.path.join(folder, "missing.zuv"))
except zuv.Error as error:
    assert isinstance(error.code, zuv.errc)
