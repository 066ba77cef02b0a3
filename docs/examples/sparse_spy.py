import matplotlib

matplotlib.use("Agg")  # draws to files; no window
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy.sparse import csr_array  # noqa: E402

import zuv  # noqa: E402

N = 40  # grid points of a 1-D Brusselator: u_00 ... u_39, then v_00 ... v_39


def brusselator():
    u, v = zuv.vector("u", N), zuv.vector("v", N)
    ul = zuv.concatenate([[1.0], u[:-1]])
    ur = zuv.concatenate([u[1:], [1.0]])
    vl = zuv.concatenate([[3.0], v[:-1]])
    vr = zuv.concatenate([v[1:], [3.0]])
    du = 1.0 + u * u * v - 4.0 * u + 0.02 * (ul - 2.0 * u + ur)
    dv = 3.0 * u - u * u * v + 0.02 * (vl - 2.0 * v + vr)
    return zuv.concatenate([du, dv])


eq = zuv.equation(brusselator)
indptr, indices = eq.sparsity()  # compressed rows: outputs x symbols, int64
assert indptr.dtype == np.int64 and len(indptr) == eq.outputs + 1
assert len(indices) == 2 * (3 * N - 2) + 2 * N  # two tridiagonal blocks and two diagonals

x = np.concatenate([np.linspace(0.5, 1.5, N), np.full(N, 3.0)])
value, data = eq.sparse(x)  # the structural non-zeros, in the pattern's order
jacobian = csr_array((data, indices, indptr), shape=(eq.outputs, eq.arity))
assert jacobian.toarray().tobytes() == eq.jacobian(x)[1].tobytes()  # the dense method's values, to the bit

# The Hessian's pattern, symbols x symbols, the union over all outputs.
h_ptr, h_idx = eq.sparsity(want=zuv.Want.HESSIAN)
pattern = csr_array((np.ones(len(h_idx)), h_idx, h_ptr), shape=(eq.arity, eq.arity))
assert (pattern != pattern.T).nnz == 0  # both triangles

figure, (left, right) = plt.subplots(1, 2, figsize=(8, 4))
left.spy(jacobian, markersize=2)
left.set_title("Jacobian")
right.spy(pattern, markersize=2)
right.set_title("Hessian (all outputs)")
figure.tight_layout()
