import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import least_squares

import zuv
import zuv.scipy

N = 200  # grid points: 2N unknowns


def brusselator():
    u, v = zuv.vector("u", N), zuv.vector("v", N)
    ul, ur = zuv.concatenate([[1.0], u[:-1]]), zuv.concatenate([u[1:], [1.0]])
    vl, vr = zuv.concatenate([[3.0], v[:-1]]), zuv.concatenate([v[1:], [3.0]])
    du = 1.0 + u * u * v - 4.0 * u + 0.02 * (ul - 2.0 * u + ur)
    dv = 3.0 * u - u * u * v + 0.02 * (vl - 2.0 * v + vr)
    return zuv.concatenate([du, dv])  # outputs in the order of the state: u, then v


rhs = zuv.scipy.RightHandSide(zuv.equation(brusselator), order=["u", "v"])
y0 = np.concatenate([1.0 + np.sin(np.linspace(0.0, np.pi, N)), np.full(N, 3.0)])
solution = solve_ivp(rhs, (0.0, 10.0), y0, method="BDF", jac=rhs.jac)
assert solution.status == 0
assert rhs.jac(0.0, y0).nnz == rhs.jac_sparsity.nnz == 8 * N - 4


# Residuals for least_squares, with a sparse Jacobian.
def residuals():
    x = zuv.vector("x", 100)
    a, b = x[0::2], x[1::2]
    return zuv.concatenate([10.0 * (b - a**2), 1.0 - a])


r = zuv.scipy.VectorFunction(zuv.equation(residuals))
fit = least_squares(r.fun, np.tile([-1.2, 1.0], 50), jac=r.jac)
np.testing.assert_allclose(fit.x, 1.0, atol=1e-8)
