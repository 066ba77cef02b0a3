import ast
import enum
import importlib.resources
import os
import pathlib

import pytest

import _zuv

STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "_zuv.pyi"
FIX = f"{STUB.relative_to(STUB.parents[1])} must follow the compiled module"


def public(name):
    return not name.startswith("_") or name in ("_Options", "_options")


def stub_tree():
    return ast.parse(STUB.read_text())


def named(body):
    """Names a stub body defines, with the parameter lists of each function."""
    found = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            arguments = node.args
            star = ["*" + arguments.vararg.arg] if arguments.vararg else ["*"] if arguments.kwonlyargs else []
            signature = tuple([a.arg for a in arguments.posonlyargs + arguments.args if a.arg != "self"]
                              + star + [a.arg for a in arguments.kwonlyargs])
            found.setdefault(node.name, set()).add(signature)
        elif isinstance(node, ast.AnnAssign | ast.Assign):
            for target in [node.target] if isinstance(node, ast.AnnAssign) else node.targets:
                found[target.id] = set()
        elif isinstance(node, ast.ClassDef):
            found[node.name] = set()
    return {name: signatures for name, signatures in found.items() if public(name)}


def split(parameters):
    depth, part, parts = 0, "", []
    for ch in parameters:
        if ch in "[(<":
            depth += 1
        elif ch in "])>":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(part.strip())
            part = ""
        else:
            part += ch
    return parts + [part.strip()] if part.strip() else parts


def compiled_signatures(function):
    """Parameter lists from the signature lines pybind11 writes into docstrings."""
    signatures = set()
    for line in (function.__doc__ or "").splitlines():
        line = line.split(". ", 1)[1] if line[:1].isdigit() else line
        if not line.startswith(function.__name__ + "(") or "*args, **kwargs" in line:
            continue
        inside = line[len(function.__name__) + 1:line.rindex(") ->")]
        names = [p.split(":")[0].strip() for p in split(inside)]
        signatures.add(tuple(n for n in names if n != "self"))
    return signatures


def test_the_stub_names_every_public_name_of_the_module_and_nothing_else():
    stubbed = named(stub_tree().body)
    present = {n for n in dir(_zuv) if public(n)}
    assert sorted(present - stubbed.keys()) == [], f"missing from the stub: {FIX}"
    assert sorted(stubbed.keys() - present) == [], f"not in the module: {FIX}"


def test_the_stub_gives_every_function_its_parameters():
    stubbed = named(stub_tree().body)
    for name, signatures in stubbed.items():
        if callable(getattr(_zuv, name)) and not isinstance(getattr(_zuv, name), type):
            assert signatures == compiled_signatures(getattr(_zuv, name)), f"{name}: {FIX}"


CLASSES = [c for c in vars(_zuv).values() if isinstance(c, type) and not issubclass(c, BaseException | enum.Enum)]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_the_stub_names_every_member_of_each_class_with_its_parameters(cls):
    stub = next(n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == cls.__name__)
    assert ast.get_docstring(stub), f"{cls.__name__} has no docstring: {FIX}"
    stubbed = named(stub.body)
    present = {n for n in vars(cls) if public(n)}
    assert sorted(present - stubbed.keys()) == [], f"{cls.__name__}: missing from the stub: {FIX}"
    assert sorted(stubbed.keys() - present) == [], f"{cls.__name__}: not in the class: {FIX}"
    for name in present:
        member = vars(cls)[name]
        if not isinstance(member, property):
            assert stubbed[name] == compiled_signatures(member), f"{cls.__name__}.{name}: {FIX}"


ENUMS = [c for c in vars(_zuv).values() if isinstance(c, type) and issubclass(c, enum.Enum)]


@pytest.mark.parametrize("cls", ENUMS, ids=lambda c: c.__name__)
def test_the_stub_gives_every_enumeration_its_members_and_values(cls):
    stub = next(n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == cls.__name__)
    members = {n.targets[0].id: n.value.value for n in stub.body if isinstance(n, ast.Assign)}
    assert members == {m.name: m.value for m in cls}, f"{cls.__name__}: {FIX}"


@pytest.mark.skipif(bool(os.environ.get("ZUV_SANITIZED")), reason="the sanitizers' module is not installed")
def test_the_stub_and_the_typed_marker_are_installed():
    assert (pathlib.Path(_zuv.__file__).parent / "_zuv-stubs" / "__init__.pyi").read_text() == STUB.read_text()
    assert importlib.resources.files("zuv").joinpath("py.typed").is_file()
