import os
import random

import numpy as np

import _zuv as zuv

# Fixed in CI; `make fuzz FUZZ_SCALE=... FUZZ_SEED=...` runs longer or elsewhere.
SCALE = max(1, int(os.environ.get("ZUV_FUZZ_SCALE") or 1))
SEED = int(os.environ.get("ZUV_FUZZ_SEED") or 0)

TEXTS = [
    "x*y + z",
    "-x**2 + 2**-y**2 - 3.5e-3 / (z - 1)",
    "select(x < 0, -x, x) * sin(y)^2",
    "atan2(y, x) + hypot(x, 4) - max(a <= b, min(c, d))",
    "sin(x) != cos(y)",
    "exp(log(x + 1e300)) - sqrt(abs(nan)) * inf",
    "((((a)))) >= .5 * 5. - 007",
    "erf(cbrt(tanh(asinh(acosh(atanh(sinh(cosh(tan(asin(acos(atan(log10(sign(neg(x)))))))))))))))",
]
TOKENS = ["x", "y", "1", "2.5", "1e308", "(", ")", ",", "+", "-", "*", "/", "**", "^", "<", "<=", "==", "!=",
          "sin(", "atan2(", "select(", "pow(", "nan", "inf", " ", "e", ".", "\0", "\xe9"]
REFUSALS = {zuv.errc.bad_syntax, zuv.errc.unknown_function, zuv.errc.wrong_argument_count}


# Byte and token changes mostly break a text; joins and wraps keep it whole.
def mutate(text, rng):
    at = rng.randrange(len(text) + 1)
    kind = rng.randrange(8)
    if kind == 0:
        return text[:at] + chr(rng.randrange(32, 127)) + text[at + 1:]
    if kind == 1:
        return text[:at] + rng.choice(TOKENS) + text[at:]
    if kind == 2:
        return text[:at] + text[at + rng.randrange(1, 8):]
    if kind == 3:
        return text[:at] + text[at:at + rng.randrange(1, 8)] + text[at:]
    if kind == 4:
        donor = rng.choice(TEXTS)
        start = rng.randrange(len(donor))
        return text[:at] + donor[start:start + rng.randrange(1, 12)] + text[at:]
    if kind == 5:
        depth = rng.randrange(1, 60)
        return text[:at] + "sin(" * depth + "x" + ")" * depth + text[at:]
    if kind == 6:
        return f"({text}) {rng.choice(['+', '-', '*', '/', '**', '<', '!='])} ({rng.choice(TEXTS)})"
    return rng.choice(["exp({})", "sqrt({})", "atanh({})", "max(y, {})", "select(y < 1, 2, {})"]).format(text)


def wants(eq, point, direction, weights):
    return [eq(point), eq.jacobian(point), eq.gradient(point), eq.hessian(point), eq.jvp(point, direction),
            eq.vjp(point, weights), eq.hvp(point, direction)]


def batch(column):
    return np.repeat(column[:, None], 9, axis=1)


def same(one, many):
    if isinstance(one, tuple):
        return all(same(a, b) for a, b in zip(one, many, strict=True))
    return np.array_equal(np.asarray(one), np.asarray(many)[..., 0], equal_nan=True)


# Mutated texts are refused with a parser's code or become equations whose
# every want evaluates, one point alone exactly as within a batch.
def test_mutated_texts_build_equations_or_are_refused():
    rng = random.Random(SEED + 20261215)
    built = refused = 0
    for _ in range(150 * SCALE):
        text = rng.choice(TEXTS)
        for _ in range(rng.randrange(1, 3)):
            text = mutate(text, rng)
        try:
            eq = zuv.equation(text)
        except zuv.Error as e:
            assert e.code in REFUSALS, text
            refused += 1
            continue
        built += 1
        n = len(eq.symbols)
        point = np.array([rng.uniform(-2.0, 2.0) for _ in range(n)])
        direction = np.array([rng.uniform(-1.0, 1.0) for _ in range(n)])
        weights = np.ones(eq.outputs)
        alone = wants(eq, point, direction, weights)
        for one, many in zip(alone, wants(eq, batch(point), batch(direction), batch(weights)), strict=True):
            assert same(one, many), text
    assert built > 20 * SCALE and refused > 20 * SCALE
