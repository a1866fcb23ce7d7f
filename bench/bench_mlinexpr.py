"""MLinExpr's compact form beside SciPy, and its conversion to the full form.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_mlinexpr.py [nnz] [repeats]

Prints, best of the repeats:
- MLinExpr._from_compact_affine_expr(A=A, x_right=x) for a CSR matrix of
  `nnz` entries beside scipy.sparse.csr_matrix(A, copy=True);
- getValue() of that compact expression (one X read and one sparse
  product) beside SciPy's A @ v, and the X read of its variables alone,
  whose cost is that of reading each variable's index;
- _to_full() of a compact expression of `nnz` rows beside _zeros_full of the
  same shape, the floor of making one LinExpr per row.
Results are checked against NumPy and SciPy before any figure is printed.
"""

import sys

import numpy as np
import scipy.sparse as sp

import tarnexpy as tx
from tarnexpy._arrayexpr import MLinExpr

from _timing import best_of, check


def affine_and_values(model, nnz, repeats):
    ncols = max(nnz // 10, 1)
    rng = np.random.default_rng(7)
    A = sp.random(ncols, ncols, density=nnz / ncols**2, format="csr", random_state=rng)
    x = model.addMVar(ncols)
    model.update()
    v = rng.standard_normal(ncols)
    model._setsolution("X", v)

    t_scipy, _ = best_of(repeats, lambda: sp.csr_matrix(A, copy=True))
    t_ours, e = best_of(repeats, lambda: MLinExpr._from_compact_affine_expr(A=A, x_right=x))
    (part, vars_), = e._matmulparts
    check((part != A).nnz == 0 and vars_.shape == (ncols,), "affine part")

    t_matvec, expected = best_of(repeats, lambda: A @ v)
    t_value, got = best_of(repeats, e.getValue)
    check(np.array_equal(got, expected), "getValue")
    t_read, _ = best_of(repeats, lambda: vars_.X)
    return A.nnz, (t_ours, t_scipy), (t_value, t_matvec, t_read)


def to_full(model, rows, repeats):
    x = model.addMVar(rows)
    model.update()
    e = MLinExpr._from_mvar(x)
    t_full, full = best_of(repeats, e._to_full)
    cells = full._learr
    for k in (0, rows // 2, rows - 1):
        check(list(cells[k].vars) == [x._vararr[k]] and list(cells[k].coeffs) == [1.0],
              f"cell {k}")
    t_zeros, _ = best_of(repeats, lambda: MLinExpr._zeros_full(rows))
    return t_full, t_zeros


def main(nnz=1_000_000, repeats=5):
    model = tx.Model()
    try:
        stored, (ours, scipy_copy), (value, matvec, read) = affine_and_values(model, nnz, repeats)
        full, zeros = to_full(model, nnz, max(1, repeats // 2))
    finally:
        model.dispose()
    ms = 1e3
    print(f"best of {repeats}; a CSR matrix of {stored} entries")
    print(f"  _from_compact_affine_expr   {ours * ms:8.2f} ms   "
          f"csr_matrix(A, copy=True) {scipy_copy * ms:8.2f} ms   ratio {ours / scipy_copy:5.2f}")
    print(f"  getValue (compact)          {value * ms:8.2f} ms   "
          f"A @ v                    {matvec * ms:8.2f} ms   ratio {value / matvec:5.2f}")
    print(f"    of which x.X ({stored // 10} vars) {read * ms:8.2f} ms   "
          f"getValue without it      {(value - read) * ms:8.2f} ms   "
          f"ratio {(value - read) / matvec:5.2f}")
    print(f"  _to_full, {nnz} rows   {full * ms:8.2f} ms   "
          f"_zeros_full              {zeros * ms:8.2f} ms   ratio {full / zeros:5.2f}")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
