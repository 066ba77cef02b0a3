"""Points by label: mappings, pandas Series and DataFrames become the dicts
that the compiled module reads by symbol name; its refusals of such dicts are
explained by the keys that caused them."""

import inspect
import re
import sys
from collections.abc import Mapping

import numpy as np

from _zuv import Error, errc

POINTS_DOC = """
Points: a mapping by symbol name (a dict or any other Mapping, a pandas
Series by its labels; a vector or matrix fills all its symbols by its base
name), a pandas DataFrame by column name with one point per row, or an
array. An array is read by position in the order of ``eq.symbols``, which
sorts the names as strings: ``u10`` comes before ``u2``. Name the values, or
pad the numbers (``u02``, as ``vector`` does), when the order matters."""

# How many names an error lists before it only counts the rest.
_LISTED = 5


def append_doc(function, text):
    """Appends a paragraph to a function's docstring, both without indentation."""
    function.__doc__ = inspect.cleandoc(function.__doc__) + "\n\n" + inspect.cleandoc(text)
    return function


def takes_points(function):
    """Appends the rule for points to a function's docstring."""
    return append_doc(function, POINTS_DOC)


def _pandas_kind(x):
    # pandas is only looked at when the caller has already imported it.
    pandas = sys.modules.get("pandas")
    if pandas is None:
        return None
    if isinstance(x, pandas.DataFrame):
        return "frame"
    if isinstance(x, pandas.Series):
        return "series"
    return None


def _unique_labels(labels, what):
    seen = set()
    for label in labels:
        if label in seen:
            raise ValueError(f"the {what} names {label!r} twice")
        seen.add(label)


def refusal(code, message):
    """An Error as the compiled module raises them, with a message of our own."""
    error = Error(message)
    error.code = code
    return error


def as_point(x):
    """The form the compiled module reads: a dict for labelled points, else x."""
    if type(x) is dict or isinstance(x, np.ndarray):
        return x
    kind = _pandas_kind(x)
    if kind == "frame":
        _unique_labels(x.columns, "table")
        return {name: column.to_numpy(dtype=np.float64) for name, column in x.items()}
    if kind == "series":
        _unique_labels(x.index, "series")
        return dict(x.items())
    if isinstance(x, Mapping) and not isinstance(x, dict):
        return dict(x.items())
    return x


def _member_of(base):
    # Element names of a vector or matrix: base, then _index per axis.
    return re.compile(re.escape(base) + r"(_[0-9]+){1,2}")


def _listed(names):
    shown = ", ".join(repr(n) for n in names[:_LISTED])
    more = len(names) - _LISTED
    return shown + (f" and {more} more" if more > 0 else "")


def explain(symbols, points, error):
    """The refusal of dict points, naming the keys that are unknown or missing;
    the original error when the keys are not the cause."""
    if error.code not in (errc.unknown_symbol, errc.wrong_arity):
        return error
    for point in points:
        if isinstance(point, dict):
            explained = _explain_keys(symbols, point, error)
            if explained is not None:
                return explained
    return error


def _explain_keys(symbols, point, error):
    names = set(symbols)
    covered = set()
    unknown = []
    for key in point:
        if isinstance(key, str) and key in names:
            covered.add(key)
            continue
        member = _member_of(key).fullmatch if isinstance(key, str) else None
        members = {s for s in symbols if member(s)} if member else set()
        if not members:
            unknown.append(key)
        covered |= members
    if unknown:
        return refusal(errc.unknown_symbol, f"{error}: {_listed(unknown)}")
    missing = [s for s in symbols if s not in covered]
    if missing:
        return refusal(errc.wrong_arity, f"{error}: no value for {_listed(missing)}")
    return None
