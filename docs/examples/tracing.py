import numpy as np

import zuv


def model():
    x, y = zuv.var("x"), zuv.var("y")
    return [x * y + zuv.sin(x), zuv.exp(y) / x]


eq = zuv.equation(model)
assert repr(eq) == "<zuv.Equation (x, y) -> 2 outputs>"
assert eq.symbols == ["x", "y"] and eq.outputs == 2

# The same equation from source text.
same = zuv.equation(["x*y + sin(x)", "exp(y)/x"])
assert same(np.array([0.5, 2.0])).tobytes() == eq([0.5, 2.0]).tobytes()



# Constants fold and equal subexpressions are shared as they are built:
# written twice, sin(x) is one node; 2.0 + 1.0 is the constant 3.
def written_out():
    x = zuv.var("x")
    return x * (2.0 + 1.0) + zuv.sin(x) * zuv.sin(x)


def by_hand():
    x = zuv.var("x")
    s = zuv.sin(x)
    return x * 3.0 + s * s


assert zuv.equation(written_out).nodes(want=zuv.Want.VALUE) == zuv.equation(by_hand).nodes(want=zuv.Want.VALUE)


# Many symbols at once: x_0 ... x_9, a view every other element, NumPy reductions.
def rosenbrock():
    x = zuv.vector("x", 10)
    a, b = x[0::2], x[1::2]
    return np.sum(100.0 * (b - a**2) ** 2 + (1.0 - a) ** 2)


f = zuv.equation(rosenbrock)
assert f.symbols[:3] == ["x_0", "x_1", "x_2"]
assert f(np.ones(10)) == 0.0

# Comparisons build 0/1 expressions; select chooses between branches.
relu = zuv.equation(lambda: zuv.select(zuv.var("t") > 0.0, zuv.var("t"), 0.0))
assert relu([-2.0]) == 0.0 and relu([3.0]) == 3.0
