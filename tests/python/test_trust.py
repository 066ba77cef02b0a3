"""Graph files edited by someone without this user's secret. Checksums and
digests need no secret and are recomputed after each edit, so only the seal
and the kernels' MACs stand between an edit and what the equation computes:
whatever the file says beyond its model must change nothing."""
import struct

import numpy as np

import _zuv as zuv

MAGIC = b"\x89zuv\r\n\x1a\n"
NODE = struct.Struct("<BIIIQI")
CONSTANT, VAR = 0, 1


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 & -(crc & 1))
    return crc ^ 0xFFFFFFFF


def fnv64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


class GraphFile:
    """A graph file taken apart as far as these edits need: the container's
    parts, the symbols and nodes, and where the options and objects begin."""

    def __init__(self, data):
        assert data[:8] == MAGIC
        (self.framing,) = struct.unpack_from("<I", data, 8)
        (kind_size,) = struct.unpack_from("<Q", data, 12)
        at = 20 + kind_size
        self.front = data[:at]
        self.header = list(struct.unpack_from("<IIBBIQI", data, at))
        at += 26
        (size,) = struct.unpack_from("<Q", data, at)
        self.payload = bytearray(data[at + 8:at + 8 + size])
        self.seal = data[at + 8 + size:-4]
        self.symbols, self.nodes_at, self.node_count = self._model()

    def _strings(self, at):
        (count,) = struct.unpack_from("<Q", self.payload, at)
        at += 8
        texts = []
        for _ in range(count):
            (size,) = struct.unpack_from("<Q", self.payload, at)
            texts.append(bytes(self.payload[at + 8:at + 8 + size]))
            at += 8 + size
        return texts, at

    def _model(self):
        _, at = self._strings(0)
        symbols, at = self._strings(at)
        (count,) = struct.unpack_from("<Q", self.payload, at)
        return symbols, at + 8, count

    def node(self, i):
        return list(NODE.unpack_from(self.payload, self.nodes_at + NODE.size * i))

    def set_node(self, i, fields):
        NODE.pack_into(self.payload, self.nodes_at + NODE.size * i, *fields)

    def var(self, slot):
        return next(i for i in range(self.node_count) if self.node(i)[0] == VAR and self.node(i)[5] == slot)

    def objects_at(self):
        """The objects come last; files here hold one, whose symbol starts "zuv_kernel_"."""
        return self.payload.index(b"zuv_kernel_") - 8 - 1 - 8

    def object_digest_at(self):
        symbol_at = self.objects_at() + 8 + 1
        host_at = symbol_at + 8 + struct.unpack_from("<Q", self.payload, symbol_at)[0]
        return host_at + 8 + struct.unpack_from("<Q", self.payload, host_at)[0]

    def veclib_at(self):
        """In the options, which end with 12 bytes of flags and thresholds
        before model_nodes, and in the object's codegen, after its digest."""
        codegen_veclib = 4 + 1 + 1 + 1 + 1
        return [self.objects_at() - 4 - 18 - 10 + codegen_veclib, self.object_digest_at() + 8 + codegen_veclib]

    def bytes(self):
        """The file as an editor without the secret writes it: model digest
        and checksum made right, the seal left as it was."""
        model_nodes = self.header[4]
        digest = b"".join(s + struct.pack("<I", len(s)) for s in self.symbols)
        digest += struct.pack("<IQ", len(self.symbols), model_nodes)
        digest += bytes(self.payload[self.nodes_at:self.nodes_at + NODE.size * model_nodes])
        self.header[5] = fnv64(digest)
        body = self.front + struct.pack("<IIBBIQI", *self.header) + struct.pack("<Q", len(self.payload))
        body += bytes(self.payload) + self.seal
        return body + struct.pack("<I", crc32c(body))


def compiled(texts, want, path, veclib=zuv.VecLib.NONE):
    eq = zuv.equation(texts)
    options = zuv._Options()
    options.backend = zuv.Backend.COMPILE
    options.veclib = veclib
    options.lanes = 2  # glibc has vector functions of this width on every x86-64
    eq._options = options
    assert eq.wait_for_kernel(want=want)
    eq.save(path)
    return GraphFile(path.read_bytes())


def test_an_edited_fused_multiply_does_not_adopt_the_old_kernel(tmp_path):
    path = tmp_path / "fused.zuv"
    file = compiled(["x*y + z", "y"], zuv.Want.VALUE, path)
    x, y = file.var(0), file.var(1)
    product = next(i for i in range(file.node_count) if file.node(i)[1:3] == [x, y])
    fields = file.node(product)
    fields[2] = x
    file.set_node(product, fields)
    path.write_bytes(file.bytes())
    point = np.array([2.0, 3.0, 5.0])
    assert zuv.load(path)(point).tolist() == zuv.equation(["x*x + z", "y"])(point).tolist() == [9.0, 3.0]


def test_an_object_moved_between_files_is_not_adopted(tmp_path):
    source = compiled(["x*y"], zuv.Want.JACOBIAN, tmp_path / "product.zuv")
    target = compiled(["x+y"], zuv.Want.JACOBIAN, tmp_path / "sum.zuv")
    # The object keeps its code and MAC and takes the target's digest.
    digest = target.object_digest_at()
    moved = source.payload[source.objects_at():]
    at = source.object_digest_at() - source.objects_at()
    moved[at:at + 8] = target.payload[digest:digest + 8]
    target.payload[target.objects_at():] = moved
    path = tmp_path / "moved.zuv"
    path.write_bytes(target.bytes())
    value, jacobian = zuv.load(path).jacobian(np.array([3.0, 5.0]))
    assert (value, jacobian.tolist()) == (8.0, [1.0, 1.0])


def test_an_object_relabelled_to_other_settings_is_not_adopted(tmp_path):
    path = tmp_path / "libmvec.zuv"
    file = compiled(["sin(x) * exp(y)"], zuv.Want.VALUE, path, veclib=zuv.VecLib.LIBMVEC)
    for at in file.veclib_at():
        assert file.payload[at] == int(zuv.VecLib.LIBMVEC)
        file.payload[at] = int(zuv.VecLib.NONE)
    path.write_bytes(file.bytes())
    loaded = zuv.load(path)
    assert loaded._options.veclib == zuv.VecLib.NONE
    points = np.random.default_rng(5).uniform(-3, 3, (2, 200))
    assert np.array_equal(loaded(points), zuv.equation(["sin(x) * exp(y)"])(points))


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def test_derivative_nodes_edited_past_the_model_are_rebuilt(tmp_path):
    path = tmp_path / "cube.zuv"
    zuv.equation("x**3").save(path)
    file = GraphFile(path.read_bytes())
    model_nodes = file.header[4]
    constant = {file.node(i)[4]: i for i in range(file.node_count) if file.node(i)[0] == CONSTANT}
    # 3 * x**2 becomes 2 * x**2 beyond the model, which its digest leaves out.
    derivative = next(i for i in range(model_nodes, file.node_count) if file.node(i)[1] == constant[bits(3.0)])
    fields = file.node(derivative)
    fields[1] = constant[bits(2.0)]
    file.set_node(derivative, fields)
    path.write_bytes(file.bytes())
    loaded = zuv.load(path)
    assert loaded.jacobian([2.0])[1].tolist() == [12.0]
    assert loaded.hessian([2.0])[2].tolist() == [[12.0]]
    assert loaded.hvp([2.0], [1.0])[1].tolist() == [12.0]


def test_files_from_before_the_seal_load_and_rebuild(tmp_path):
    path = tmp_path / "old.zuv"
    eq = zuv.equation(["x*y + sin(z)", "x**2"])
    eq.save(path)
    file = GraphFile(path.read_bytes())
    file.front = file.front[:8] + struct.pack("<I", 1) + file.front[12:]
    file.seal = b""
    old = file.bytes()
    path.write_bytes(old)
    loaded = zuv.load(path)
    point = np.array([0.5, -1.5, 2.0])
    for method in ("__call__", "jacobian", "hessian"):
        for a, b in zip(getattr(eq, method)(point), getattr(loaded, method)(point)):
            assert np.array_equal(a, b)
    eq.verify(path)
    # The cache argument rewrites what it cannot vouch for, sealed, and reuses that.
    assert zuv.equation(["x*y + sin(z)", "x**2"], cache=path).loaded is False
    assert path.read_bytes() != old
    assert zuv.equation(["x*y + sin(z)", "x**2"], cache=path).loaded is True
