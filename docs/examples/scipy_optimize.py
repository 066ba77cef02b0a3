import numpy as np
from scipy.optimize import Bounds, minimize

import zuv
import zuv.scipy


# Hock-Schittkowski problem 71, with names whose sorted order is not the natural one.
def objective():
    a, b, c, d = (zuv.var(name) for name in ("d", "c", "b", "a"))  # x1 is "d", ..., x4 is "a"
    return a * d * (a + b + c) + c


def constraints():
    a, b, c, d = (zuv.var(name) for name in ("d", "c", "b", "a"))
    return [a * b * c * d, a * a + b * b + c * c + d * d]


order = ["d", "c", "b", "a"]  # SciPy's x[0] is d, x[1] is c, ...
f = zuv.scipy.Objective(zuv.equation(objective), order=order)
g = zuv.scipy.nonlinear_constraint(zuv.equation(constraints), [25.0, 40.0], [np.inf, 40.0], order=order)
result = minimize(f.fun, [1.0, 5.0, 5.0, 1.0], jac=f.jac, hess=f.hess, constraints=[g],
                  bounds=Bounds(1.0, 5.0), method="trust-constr", options={"xtol": 1e-12, "gtol": 1e-12})
assert abs(result.fun - 17.0140173) < 1e-6  # the published optimum
np.testing.assert_allclose(result.x, [1.0, 4.7429994, 3.8211503, 1.3794082], atol=1e-5)

# A parameter held fixed by name; the solver varies the rest.
shifted = zuv.scipy.Objective(zuv.equation(lambda: (zuv.var("x") - zuv.var("p")) ** 2), params={"p": 3.0})
assert shifted.order == ["x"]
assert abs(minimize(shifted.fun, [0.0], jac=shifted.jac, method="BFGS").x[0] - 3.0) < 1e-6
