import os
import random
import subprocess
import sys
import time

import numpy as np
import pytest

import _zuv as zuv


def model():
    x, y, z = zuv.var("x"), zuv.var("y"), zuv.var("z")
    return [x * y + zuv.sin(z), zuv.exp(y) / x - z ** 2, zuv.select(x < y, x, y)]


POINT = np.array([0.3, 0.7, -1.2])


def as_tuple(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.fixture
def saved(tmp_path):
    eq = zuv.equation(model)
    eq._options.opt_level = zuv.Level.O1
    eq._options.cache_dir = "somewhere"
    path = tmp_path / "model.zuv"
    eq.save(path)
    return eq, path


def test_save_then_load_gives_the_same_equation(saved):
    eq, path = saved
    back = zuv.load(path)
    assert back.loaded is True and eq.loaded is False
    assert (back.symbols, back.outputs, back.arity) == (eq.symbols, eq.outputs, eq.arity)
    assert back._options.opt_level == zuv.Level.O1
    assert back._options.cache_dir == ""
    for method in ("__call__", "jacobian", "hessian"):
        expected, got = getattr(eq, method)(POINT), getattr(back, method)(POINT)
        for a, b in zip(as_tuple(expected), as_tuple(got)):
            assert np.array_equal(a, b)
    direction = np.array([1.0, -2.0, 0.5])
    assert np.array_equal(eq.jvp(POINT, direction)[1], back.jvp(POINT, direction)[1])
    eq.verify(path)
    back.verify(path)


def crossed():
    x = zuv.vector("x", 4)
    return [np.sum(np.sin(x) * x[::-1]), x[0] * zuv.exp(x[3]) / x[1]]


# Each builds derivative nodes in a scratch arena of the model and keeps their
# operand order, which the equation's own numbering reverses here.
PRODUCTS = {
    "jvp": lambda eq, x: eq.jvp(x, x),
    "vjp": lambda eq, x: eq.vjp(x, np.ones(eq.outputs)),
    "weighted hessian": lambda eq, x: eq.sparse(x, want=zuv.Want.HESSIAN, weights=np.ones(eq.outputs)),
}


@pytest.mark.parametrize("backend", [zuv.Backend.INTERPRET, zuv.Backend.COMPILE])
@pytest.mark.parametrize("product", PRODUCTS.values(), ids=PRODUCTS.keys())
def test_an_equation_saved_after_a_product_loads(tmp_path, product, backend):
    eq = zuv.equation(crossed)
    eq._options.backend = backend
    x = np.linspace(0.2, 2.0, 4)
    expected = product(eq, x)
    eq.save(tmp_path / "products.zuv")
    back = zuv.load(tmp_path / "products.zuv")
    for a, b in zip(expected, product(back, x), strict=True):
        assert np.array_equal(a, b)


@pytest.mark.parametrize("kind", [str, os.fsencode, lambda p: p], ids=["str", "bytes", "PathLike"])
def test_path_forms(saved, kind):
    eq, path = saved
    path_arg = kind(path) if kind is not str else str(path)
    assert zuv.load(path_arg, remember=True).outputs == 3
    eq.verify(path_arg)


def test_verify_refuses_another_equation(saved):
    _, path = saved
    other = zuv.equation(lambda: [zuv.var("x") * zuv.var("y"), zuv.var("z")])
    with pytest.raises(zuv.Error) as caught:
        other.verify(path)
    assert caught.value.code is zuv.errc.archive_mismatch


@pytest.mark.parametrize("damage, code", [
    (lambda b: b[:-1], zuv.errc.archive_corrupt),
    (lambda b: b + b"\0", zuv.errc.archive_corrupt),
    (lambda b: b[:len(b) // 2] + bytes([b[len(b) // 2] ^ 1]) + b[len(b) // 2 + 1:], zuv.errc.archive_corrupt),
    (lambda b: b"not a graph file at all", zuv.errc.bad_archive),
    (lambda b: b"", zuv.errc.bad_archive),
])
def test_damaged_files_are_refused(saved, tmp_path, damage, code):
    eq, path = saved
    bad = tmp_path / "bad.zuv"
    bad.write_bytes(damage(path.read_bytes()))
    for action in (lambda: zuv.load(bad), lambda: eq.verify(bad)):
        with pytest.raises(zuv.Error) as caught:
            action()
        assert caught.value.code is code


def test_unreadable_paths(tmp_path):
    eq = zuv.equation(model)
    for action, code in [
        (lambda: zuv.load(tmp_path / "missing.zuv"), zuv.errc.archive_io),
        (lambda: zuv.load(tmp_path), zuv.errc.archive_io),
        (lambda: eq.save(tmp_path / "missing" / "m.zuv"), zuv.errc.archive_io),
    ]:
        with pytest.raises(zuv.Error) as caught:
            action()
        assert caught.value.code is code


def test_cache_is_reused_and_rewritten(tmp_path):
    cache = tmp_path / "cache.zuv"
    first = zuv.equation(model, cache=cache)
    assert first.loaded is False and cache.exists()
    second = zuv.equation(model, cache=cache)
    assert second.loaded is True
    assert np.array_equal(first.jacobian(POINT)[1], second.jacobian(POINT)[1])
    other = zuv.equation(lambda: zuv.var("q") * 2, cache=cache)
    assert other.loaded is False
    assert zuv.equation(lambda: zuv.var("q") * 2, cache=cache).loaded is True
    text = zuv.equation(["x * y", "x + 1"], cache=str(cache))
    assert text.loaded is False
    assert zuv.equation(["x * y", "x + 1"], cache=str(cache)).loaded is True


def test_unusable_cache_is_no_error(tmp_path):
    eq = zuv.equation("x * y", cache=tmp_path / "missing" / "c.zuv")
    assert eq([2.0, 3.0]) == 6.0
    broken = tmp_path / "broken.zuv"
    broken.write_bytes(b"junk")
    assert zuv.equation("x * y", cache=broken).loaded is False
    assert zuv.equation("x * y", cache=broken).loaded is True


def test_mutated_files_give_an_error_or_a_sound_equation(saved, tmp_path):
    _, path = saved
    original = path.read_bytes()
    rng = random.Random(20261215)
    bad = tmp_path / "mutant.zuv"
    for _ in range(600):
        data = bytearray(original)
        choice = rng.randrange(3)
        if choice == 0:
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif choice == 1:
            data = data[:rng.randrange(len(data))]
        else:
            start, end = sorted(rng.randrange(len(data)) for _ in range(2))
            data[rng.randrange(len(data)):0] = data[start:end]
        bad.write_bytes(bytes(data))
        try:
            eq = zuv.load(bad)
        except zuv.Error as error:
            assert error.code in (zuv.errc.bad_archive, zuv.errc.archive_corrupt)
            continue
        eq.hessian(POINT[:eq.arity]) if eq.arity else eq.nodes()


def path_kinds(folder):
    """Things at a path that a save must not replace, by name."""
    target = folder / "target"
    target.write_bytes(b"keep")
    (folder / "link").symlink_to(target)
    (folder / "dangling").symlink_to(folder / "nowhere")
    os.mkfifo(folder / "fifo")
    (folder / "folder").mkdir()
    return ["link", "dangling", "fifo", "folder"]


def test_only_regular_files_are_replaced(tmp_path):
    eq = zuv.equation(model)
    names = path_kinds(tmp_path)
    before = {name: os.lstat(tmp_path / name) for name in names}
    for name in names:
        with pytest.raises(zuv.Error) as caught:
            eq.save(tmp_path / name)
        assert caught.value.code is zuv.errc.archive_io
        assert zuv.equation(model, cache=tmp_path / name).loaded is False
    for name in names:
        after = os.lstat(tmp_path / name)
        assert (after.st_ino, after.st_mode) == (before[name].st_ino, before[name].st_mode)
    assert (tmp_path / "target").read_bytes() == b"keep"
    assert sorted(os.listdir(tmp_path)) == sorted(names + ["target"])


def test_a_replaced_file_keeps_its_mode_and_hard_links_keep_the_old_contents(tmp_path):
    eq = zuv.equation(model)
    path = tmp_path / "model.zuv"
    for mode in (0o600, 0o640):
        path.write_bytes(b"old")
        os.chmod(path, mode)
        eq.save(path)
        assert os.stat(path).st_mode & 0o7777 == mode
    os.link(path, tmp_path / "other")
    zuv.equation(lambda: zuv.var("q")).save(path)
    assert zuv.load(tmp_path / "other").symbols == eq.symbols
    assert zuv.load(path).symbols == ["q"]


# Run apart: a regression would block for ever, or grow without bound.
LOAD_SPECIAL = """
import os, sys, resource, threading, time
import _zuv as zuv
# AddressSanitizer reserves terabytes of address space for its shadow memory.
if not os.environ.get("ZUV_SANITIZED"):
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
codes = []
def load():
    try:
        zuv.load(sys.argv[1])
    except zuv.Error as error:
        codes.append(error.code.name)
reader = threading.Thread(target=load, daemon=True)
reader.start()
reader.join(20)
print(codes[0] if codes else "blocked")
"""


@pytest.mark.parametrize("special", ["fifo", "/dev/urandom", "/dev/zero", "/dev/null"])
def test_special_files_are_refused_before_reading(tmp_path, special):
    path = tmp_path / "fifo" if special == "fifo" else special
    if special == "fifo":
        os.mkfifo(path)
    done = subprocess.run([sys.executable, "-c", LOAD_SPECIAL, str(path)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["archive_io"]


# Saves the same file over and over until killed.
SAVE_FOREVER = """
import sys
import _zuv as zuv
eq = zuv.equation(lambda: sum(zuv.sin(zuv.var("x%d" % i)) * zuv.var("y") for i in range(150)))
eq.save(sys.argv[1])
print("ready", flush=True)
while True:
    eq.save(sys.argv[1])
"""


def test_a_save_cleans_up_after_killed_saves(tmp_path):
    path = tmp_path / "model.zuv"
    left = []
    for _ in range(10):
        saver = subprocess.Popen([sys.executable, "-c", SAVE_FOREVER, str(path)], stdout=subprocess.PIPE)
        saver.stdout.readline()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not any(n.endswith(".tmp") for n in os.listdir(tmp_path)):
            pass
        saver.kill()
        saver.wait()
        saver.stdout.close()
        left = [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
        if left:
            break
    assert left, "no save was caught writing"
    zuv.equation(model).save(path)
    assert os.listdir(tmp_path) == ["model.zuv"]
