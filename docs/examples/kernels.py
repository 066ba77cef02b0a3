import numpy as np

import zuv


def model():
    x, y = zuv.var("x"), zuv.var("y")
    return zuv.exp(-x * x) * zuv.sin(3.0 * y) + x * y


points = np.random.default_rng(2).normal(size=(2, 10_000))
interpreted = zuv.equation(model)

compiled = zuv.equation(model)
options = zuv.Options()
options.backend = zuv.Backend.COMPILE  # compile each want's program as soon as it is built
options.points = 10_000  # many points per call: kernels use the host's vector lanes
compiled._options = options  # assigning a whole record resets the kernels
compiled.jacobian(points)  # interprets while LLVM compiles in the background
compiled.wait_for_kernel(want=zuv.Want.JACOBIAN)
assert compiled.uses_kernel

# Kernels return what the interpreters return, bit for bit.
for ours, theirs in zip(compiled.jacobian(points), interpreted.jacobian(points)):
    assert ours.tobytes() == theirs.tobytes()

# One lane: each point calls the C library's sin and exp on its own (also exact).
options.lanes = 1
compiled._options = options
compiled.wait_for_kernel(want=zuv.Want.VALUE)
assert compiled(points).tobytes() == interpreted(points).tobytes()

# glibc's vector math: faster, within a few units in the last place, not bit for bit.
options.lanes = None
options.veclib = zuv.VecLib.LIBMVEC
fast = zuv.equation(model)
fast._options = options
fast.wait_for_kernel(want=zuv.Want.VALUE)
np.testing.assert_allclose(fast(points), interpreted(points), rtol=1e-14, atol=1e-15)
