import math

import numpy as np

import zuv


def multiply_add():
    a, b, c = zuv.var("a"), zuv.var("b"), zuv.var("c")
    return a * b + c


# a * b = 1 + 2**-29 + 2**-60 exactly; rounded to a double it loses the 2**-60.
a = b = 1.0 + 2.0**-30
c = -(1.0 + 2.0**-29)
point = [a, b, c]

fused = zuv.equation(multiply_add)  # contract is on by default: a*b + c is one fused multiply-add
assert fused(point) == 2.0**-60  # rounded once, as the C library's fma(a, b, c)

separate = zuv.equation(multiply_add)
options = zuv.Options()
options.contract = False  # read when a want's program is first built: set it before evaluating
separate._options = options
assert separate(point) == a * b + c == 0.0  # rounded twice, as Python computes it

# Exact: every math function is the C library's (which Python's math module calls too),
# bit for bit, in the interpreters and in compiled kernels alike.
x = np.random.default_rng(3).uniform(-10.0, 10.0, 1000)
f = zuv.equation(lambda: zuv.sin(zuv.var("x")) + zuv.atan2(zuv.var("x"), 3.0))
assert f(x[None, :]).tolist() == [math.sin(t) + math.atan2(t, 3.0) for t in x]

compiled = zuv.equation(lambda: zuv.sin(zuv.var("x")) + zuv.atan2(zuv.var("x"), 3.0))
options = zuv.Options()
options.backend = zuv.Backend.COMPILE
options.points = 1000
compiled._options = options
compiled.wait_for_kernel(want=zuv.Want.VALUE)
assert compiled(x[None, :]).tobytes() == f(x[None, :]).tobytes()
assert np.isnan(f([np.nan]))  # a NaN stays a NaN; its sign and payload are not promised
