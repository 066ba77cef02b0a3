import numpy as np

import zuv


def model():
    u = [zuv.var(f"u{i}") for i in range(1, 12)]  # u1 ... u11
    return sum(float(i) * u[i - 1] for i in range(1, 12))


eq = zuv.equation(model)
# Positional points follow the symbol names sorted as strings.
assert eq.symbols[:4] == ["u1", "u10", "u11", "u2"]

values = {f"u{i}": float(i) for i in range(1, 12)}
by_name = eq(values)  # a dict by symbol name: order does not matter
by_position = eq(np.array([values[s] for s in eq.symbols]))  # an array in eq.symbols order
assert by_name == by_position == sum(i * i for i in range(1, 12))
wrong = eq(np.arange(1.0, 12.0))  # u10 gets 2.0, u2 gets 4.0: silently another point
assert wrong != by_name

# Many points: an (n, N) array, one column per point, results with the points last.
many = np.random.default_rng(0).random((eq.arity, 5))
assert eq(many).shape == (5,)
# A dict broadcasts numbers against 1-D values.
assert eq({**values, "u1": np.array([0.0, 1.0, 2.0])}).shape == (3,)


# Padded names (what zuv.vector makes) sort in index order; a vector fills by its base name.
def padded():
    x = zuv.vector("x", 12)  # x_00 ... x_11
    return np.sum(x * np.arange(12.0))


f = zuv.equation(padded)
assert f.symbols[:3] == ["x_00", "x_01", "x_02"]
assert zuv.evaluate(f, {"x": np.arange(12.0)}) == f(np.arange(12.0))

# A pandas DataFrame is read by column name, one point per row (through the package's functions).
import pandas as pd  # noqa: E402

table = pd.DataFrame({"u2": [1.0, 0.0], **{f"u{i}": [0.0, 1.0] for i in range(1, 12) if i != 2}})
assert zuv.evaluate(eq, table).tolist() == [2.0, sum(range(1, 12)) - 2.0]
