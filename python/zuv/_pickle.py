"""Pickling and copying of equations and options, registered with copyreg so
that the compiled types stay as they are.

An equation travels as the bytes of its graph file. Compiled kernels travel
with it as object code; the receiving side adopts them only when their seal
proves that this user made them, and compiles afresh otherwise."""

import copyreg
import os
import tempfile

from _zuv import Equation, _Options, load

# Options the graph file does not hold; they travel beside it.
_UNSTORED_OPTIONS = ("cache_dir", "device")


def _option_names():
    return [name for name, member in vars(_Options).items() if isinstance(member, property)]


def _options_state(options):
    return {name: getattr(options, name) for name in _option_names()}


def _options_from(state):
    # Only what differs from a fresh record is set: a level set from Python
    # counts as chosen (a long program's unchosen levels are lowered), and
    # the state does not say who chose it.
    options = _Options()
    for name, value in state.items():
        if getattr(options, name) != value:
            setattr(options, name, value)
    return options


def _reduce_options(options):
    return _options_from, (_options_state(options),)


def graph_bytes(eq):
    """The bytes that ``eq.save`` writes: the whole equation, kernels included."""
    with tempfile.TemporaryDirectory(prefix="zuv-") as folder:
        path = os.path.join(folder, "equation")
        eq.save(path)
        with open(path, "rb") as file:
            return file.read()


def equation_from(data, remember=False, unstored=None):
    """The equation whose graph file holds ``data`` (as ``load`` reads it)."""
    with tempfile.TemporaryDirectory(prefix="zuv-") as folder:
        path = os.path.join(folder, "equation")
        with open(path, "wb") as file:
            file.write(data)
        eq = load(path, remember=remember)
    # Set on the equation's own record: assigning a new one would drop adopted kernels.
    for name, value in (unstored or {}).items():
        setattr(eq._options, name, value)
    return eq


def _reduce_equation(eq):
    options = eq._options
    unstored = {name: getattr(options, name) for name in _UNSTORED_OPTIONS if getattr(options, name)}
    return equation_from, (graph_bytes(eq), eq.remember, unstored)


copyreg.pickle(Equation, _reduce_equation)
copyreg.pickle(_Options, _reduce_options)
