import numpy as np

import zuv


def model():
    x, y, z = zuv.var("x"), zuv.var("y"), zuv.var("z")
    return [x * y * z, zuv.sin(x) + y * y]


eq = zuv.equation(model)  # 3 symbols (n), 2 outputs (m)
x = np.array([1.0, 2.0, 3.0])
value, jacobian = eq.jacobian(x)  # shapes (2,) and (2, 3)
assert jacobian.tolist() == [[6.0, 3.0, 2.0], [np.cos(1.0), 4.0, 0.0]]
assert eq.gradient(x).shape == (2, 3)  # the Jacobian alone

v = np.array([1.0, 0.0, 0.0])
w = np.array([1.0, 1.0])
assert eq.jvp(x, v)[1].tolist() == (jacobian @ v).tolist()  # J v: shape (m,)
assert eq.vjp(x, w)[1].tolist() == (w @ jacobian).tolist()  # w^T J: shape (n,)

# Hessians of one output; hvp multiplies without forming the Hessian.
f = zuv.equation(lambda: zuv.var("x") ** 2 * zuv.var("y"))
value, gradient, hessian = f.hessian([3.0, 2.0])
assert hessian.tolist() == [[4.0, 6.0], [6.0, 0.0]]
assert f.hvp([3.0, 2.0], [1.0, 0.0])[2].tolist() == [4.0, 6.0]

# Several outputs at one point: a Hessian per output.
value, first, hessians = eq.hessian(x)
assert hessians.shape == (2, 3, 3)

# At N points every result gains a last dimension of N.
points = np.random.default_rng(1).random((3, 100))
value, jacobian = eq.jacobian(points)
assert value.shape == (2, 100) and jacobian.shape == (2, 3, 100)

# A bound call: the point array and the results are allocated once and refilled in place.
call = eq.buffer(points, want=zuv.Want.JACOBIAN)
call.x[:] = 0.5
call()
assert call.jacobian.shape == (2, 3, 100) and np.all(call.jacobian[0, 0] == 0.25)
