"""Matrix products of variable and expression arrays beside SciPy.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_mlinexpr_matmul.py [nnz] [repeats]

Prints, best of the repeats, each figure beside its floor and their ratio:
- A @ x for x an MVar of n variables and A a CSR matrix n x n of `nnz`
  entries (n = nnz / 10), and A @ x <= b, beside
  scipy.sparse.csr_matrix(A, copy=True); the same A in COO form beside
  SciPy's conversion csr_matrix(A_coo); a knapsack row w @ x <= W of n
  dense weights beside csr_matrix(w) of w as one row;
- x @ Q @ x for Q of `nnz` entries, beside Q.tocoo(copy=True), and its two
  steps: x @ Q beside SciPy's transposition csr_matrix(Q.T), (x @ Q) @ x
  beside the COO copy;
- P @ (A @ x), a compact product with a sparse P of one entry per row,
  beside SciPy's P @ A and P @ b;
- a full-form expression times a sparse matrix, beside the same product with
  the matrix made dense: the sparse operand is read through its entries.
Results are checked before any figure is printed.
"""

import sys
import warnings

import numpy as np
import scipy.sparse as sp

import tarnexpy as tx
from tarnexpy._arrayexpr import MLinExpr

from _timing import best_of, check, report


def same_matrix(a, b):
    return a.shape == b.shape and abs(a - b).max() == 0


def matrix_times_variables(model, nnz, repeats):
    n = max(nnz // 10, 1)
    rng = np.random.default_rng(7)
    A = sp.random(n, n, density=nnz / n**2, format="csr", random_state=rng)
    x = model.addMVar(n)
    model.update()
    b = rng.standard_normal(n)
    t_copy, _ = best_of(repeats, lambda: sp.csr_matrix(A, copy=True))
    t_ours, e = best_of(repeats, lambda: A @ x)
    (part, vars_), = e._matmulparts
    check(same_matrix(part, A) and list(vars_._vararr[:3]) == list(x._vararr[:3]), "A @ x")
    report("A @ x", t_ours, "csr_matrix(A, copy=True)", t_copy)
    t_le, c = best_of(repeats, lambda: A @ x <= b)
    check(c._lhs.shape == (n,) and c._rhs is b, "A @ x <= b")
    report("A @ x <= b", t_le, "csr_matrix(A, copy=True)", t_copy)
    # A COO operand is converted to rows, as SciPy converts it.
    C = A.tocoo()
    t_convert, _ = best_of(repeats, lambda: sp.csr_matrix(C))
    t_coo, e = best_of(repeats, lambda: C @ x)
    check(same_matrix(e._matmulparts[0][0], A), "COO A @ x")
    report("COO A @ x", t_coo, "csr_matrix(A_coo)", t_convert)
    # A knapsack row: w @ x <= W of dense weights.
    w = rng.uniform(1.0, 2.0, n)
    t_row, _ = best_of(repeats, lambda: sp.csr_matrix(w.reshape(1, -1)))
    t_knap, c = best_of(repeats, lambda: w @ x <= 10.0)
    check(np.array_equal(c._lhs._matmulparts[0][0].data, w), "w @ x <= W")
    report("knapsack w @ x <= W", t_knap, "csr_matrix(w as a row)", t_row)
    return A, x


def quadratic_form(A, x, repeats):
    t_coo, _ = best_of(repeats, lambda: A.tocoo(copy=True))
    t_ours, q = best_of(repeats, lambda: x @ A @ x)
    (left, Q, right), = q._quadparts
    check(Q.format == "coo" and same_matrix(Q.tocsr(), A.T.tocsr()), "x @ Q @ x")
    report("x @ Q @ x", t_ours, "Q.tocoo(copy=True)", t_coo)
    # x @ Q holds Q's transpose in CSR form, one row per element: a
    # transposition, which the COO copy does not pay.
    t_left, xQ = best_of(repeats, lambda: x @ A)
    t_transpose, _ = best_of(repeats, lambda: sp.csr_matrix(A.T))
    report("  of which x @ Q", t_left, "csr_matrix(Q.T)", t_transpose)
    t_right, _ = best_of(repeats, lambda: xQ @ x)
    report("  and (x @ Q) @ x", t_right, "Q.tocoo(copy=True)", t_coo)


def compact_times_sparse(A, x, repeats):
    n = A.shape[0]
    rng = np.random.default_rng(8)
    P = sp.csr_matrix((rng.standard_normal(n), rng.permutation(n), np.arange(n + 1)), shape=(n, n))
    e = A @ x
    e._const = rng.standard_normal(n)
    b = e._const

    def scipy_floor():
        return P @ A, P @ b

    t_scipy, (PA, Pb) = best_of(repeats, scipy_floor)
    t_ours, r = best_of(repeats, lambda: P @ e)
    check(same_matrix(r._matmulparts[0][0], PA) and np.allclose(r._const, Pb), "P @ e")
    report("P @ (A @ x)", t_ours, "P @ A and P @ b (SciPy)", t_scipy)


def full_times_sparse(model, repeats):
    rows, k = 2, 1000
    x = model.addMVar((rows, k))
    model.update()
    e = MLinExpr._from_mvar(x, force_full=True)
    S = sp.random(k, k, density=2.0 / k, format="csr", random_state=9)
    dense = S.toarray()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the chained-product warning
        t_sparse, by_sparse = best_of(repeats, lambda: e @ S)
        t_dense, by_dense = best_of(max(1, repeats // 2), lambda: e @ dense)
    for a, b in zip(by_sparse._learr.flat[:50], by_dense._learr.flat[:50]):
        check(sorted(zip(a.coeffs, map(id, a.vars))) == sorted(zip(b.coeffs, map(id, b.vars))),
              "full @ sparse")
    report(f"full ({rows},{k}) @ sparse", t_sparse, "the same, matrix dense", t_dense)


def main(nnz=1_000_000, repeats=5):
    model = tx.Model()
    try:
        print(f"best of {repeats}; matrices of about {nnz} entries")
        A, x = matrix_times_variables(model, nnz, repeats)
        quadratic_form(A, x, repeats)
        compact_times_sparse(A, x, repeats)
        full_times_sparse(model, repeats)
    finally:
        model.dispose()


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
