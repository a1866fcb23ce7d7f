"""MLinExpr arithmetic beside the floors it is measured against.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_mlinexpr_arith.py [n] [repeats]

Prints, best of the repeats:
- x + 2*y for two MVar of shape (n,) (compact) beside building the same CSR
  matrix with SciPy, hstack([I, 2 I], format="csr");
- the same sum for MVar of shape (sqrt n, sqrt n) (full form, the shape
  rule forces it) beside _from_mvar_full of one of them, the floor of one
  native pass that makes one cell per element;
- 2.5 * e and e *= d on a compact expression of n rows and about n stored
  entries (rows of random length) beside SciPy's 2.5 * A, one pass that
  copies and scales, and NumPy's row scaling of the data in place,
  A.data *= numpy.repeat(d, numpy.diff(A.indptr)).
Until MVar has operators of its own, x + 2*y is spelled as they will spell
it: a fresh expression of y scaled in place by 2, added to one of x.
Results are checked against SciPy and NumPy before any figure is printed.
"""

import math
import sys

import numpy as np
import scipy.sparse as sp

import tarnexpy as tx
from tarnexpy._arrayexpr import MLinExpr, MVar

from _timing import best_of, check


def x_plus_2y(x, y):
    if hasattr(MVar, "__add__") and hasattr(MVar, "__rmul__"):
        return x + 2 * y
    # MVar's operators: 2 * y scales a fresh expression in place, x + ...
    # adds to a fresh expression.
    twice = MLinExpr._from_mvar(y)
    twice *= 2
    return MLinExpr._from_mvar(x) + twice


def compact_sum(model, n, repeats):
    x, y = model.addMVar(n), model.addMVar(n)
    model.update()
    eye = sp.identity(n, format="csr")
    t_scipy, expected = best_of(repeats, lambda: sp.hstack([eye, 2.0 * eye], format="csr"))
    t_ours, e = best_of(repeats, lambda: x_plus_2y(x, y))
    check(e._is_compact, "x + 2*y stays compact")
    (A, vars_), = e._matmulparts
    check((A != expected).nnz == 0 and not e._const.any(), "x + 2*y matrix")
    check(list(vars_._vararr[[0, n]]) == [x._vararr[0], y._vararr[0]], "x + 2*y variables")
    return t_ours, t_scipy


def full_sum(model, side, repeats):
    x, y = model.addMVar((side, side)), model.addMVar((side, side))
    model.update()
    t_ours, e = best_of(repeats, lambda: x_plus_2y(x, y))
    check(not e._is_compact and e.shape == (side, side), "full x + 2*y")
    cell = e._learr[side - 1, 0]
    check(list(cell.vars) == [x._vararr[side - 1, 0], y._vararr[side - 1, 0]]
          and list(cell.coeffs) == [1.0, 2.0], "full x + 2*y cell")
    t_floor, _ = best_of(repeats, lambda: MLinExpr._from_mvar_full(x))
    return t_ours, t_floor


def scaling(model, n, repeats):
    rng = np.random.default_rng(5)
    ncols = max(n // 10, 1)
    x = model.addMVar(ncols)
    model.update()
    A = sp.random(n, ncols, density=1.0 / ncols, format="csr",
                  random_state=rng)
    e = MLinExpr._from_compact_affine_expr(A=A, x_right=x)
    d = rng.uniform(0.5, 2.0, size=n)

    t_copy, _ = best_of(repeats, lambda: 2.5 * A)
    t_times, p = best_of(repeats, lambda: 2.5 * e)
    check(np.array_equal(p._matmulparts[0][0].data, 2.5 * A.data), "2.5 * e")

    data, counts = A.data.copy(), np.diff(A.indptr)

    def numpy_rows():
        data[:] *= np.repeat(d, counts)

    t_pass, _ = best_of(repeats, numpy_rows)

    def scale_in_place():
        nonlocal e
        e *= d

    part = e._matmulparts[0][0]
    before = part.data.copy()
    scale_in_place()
    check(np.array_equal(part.data, before * np.repeat(d, counts)), "e *= d")
    t_imul, _ = best_of(repeats, scale_in_place)
    return A.nnz, (t_times, t_copy), (t_imul, t_pass)


def main(n=1_000_000, repeats=5):
    model = tx.Model()
    side = int(math.isqrt(n))
    try:
        compact, scipy_build = compact_sum(model, n, repeats)
        nnz, (times, copy), (imul, data_pass) = scaling(model, n, repeats)
        full, full_floor = full_sum(model, side, max(1, repeats // 2))
    finally:
        model.dispose()
    ms = 1e3
    print(f"best of {repeats}")
    print(f"  x + 2*y, ({n},) compact      {compact * ms:8.2f} ms   "
          f"scipy hstack([I, 2I])   {scipy_build * ms:8.2f} ms   "
          f"ratio {compact / scipy_build:5.2f}")
    print(f"  x + 2*y, ({side}, {side}) full {full * ms:8.2f} ms   "
          f"_from_mvar_full(x)      {full_floor * ms:8.2f} ms   "
          f"ratio {full / full_floor:5.2f}")
    print(f"  2.5 * e, {nnz} entries     {times * ms:8.2f} ms   "
          f"scipy 2.5 * A           {copy * ms:8.2f} ms   ratio {times / copy:5.2f}")
    print(f"  e *= d, {nnz} entries      {imul * ms:8.2f} ms   "
          f"numpy repeat rows       {data_pass * ms:8.2f} ms   ratio {imul / data_pass:5.2f}")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
