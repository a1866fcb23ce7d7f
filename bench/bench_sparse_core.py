"""The shared core's sparse kernels on parts with 10^6 stored entries, timed
beside SciPy doing the same work in the same run.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_sparse_core.py [nnz] [repeats]

Prints the best time of each operation, SciPy's time, and their ratio:
- hstack of four CSR parts (the merge of product parts) against
  scipy.sparse.hstack(parts, format="csr"), for int32 and int64 indices;
- row scaling in place against A.multiply(d[:, None]) (a new matrix) and
  against A.copy() (the floor of any new matrix);
- the CSR product with a vector against A @ x;
- COO copy of a CSR matrix against A.tocoo(copy=True).
Every result is checked against SciPy's before its time is printed.
"""

import sys

import numpy as np
import scipy.sparse as sp

from tarnexpy import _coretest as ct

from _timing import best_of, report


def parts(nnz, index_dtype, count=4, rows=100_000):
    cols = 10 * nnz // rows // count
    out = []
    for k in range(count):
        a = sp.random(rows, cols, density=nnz / count / (rows * cols), format="csr",
                      random_state=k)
        a.indptr, a.indices = a.indptr.astype(index_dtype), a.indices.astype(index_dtype)
        out.append(a)
    return out


def same(a, b):
    return (a.shape == b.shape and np.array_equal(a.indptr, b.indptr)
            and np.array_equal(a.indices, b.indices) and np.array_equal(a.data, b.data))


def main(nnz=1_000_000, repeats=7):
    print(f"sparse kernels, {nnz} stored entries, best of {repeats}")
    for dtype in (np.int32, np.int64):
        blocks = parts(nnz, dtype)
        t_ours, got = best_of(repeats, lambda: ct.hstack(blocks))
        t_scipy, want = best_of(repeats, lambda: sp.hstack(blocks, format="csr"))
        assert same(got, want)
        report(f"hstack, {np.dtype(dtype).name} parts", t_ours, "scipy", t_scipy)

    a = sp.hstack(parts(nnz, np.int32), format="csr")
    d = np.linspace(0.5, 2.0, a.shape[0])
    want = a.multiply(d[:, None]).tocsr()
    work = [a.copy() for _ in range(repeats)]
    it = iter(work)
    t_ours, _ = best_of(repeats, lambda: ct.scale_rows(next(it), d))
    assert np.array_equal(work[0].data, a.data * np.repeat(d, np.diff(a.indptr)))
    assert np.allclose(work[0].toarray()[:50], want.toarray()[:50])
    t_multiply, _ = best_of(repeats, lambda: a.multiply(d[:, None]))
    t_copy, _ = best_of(repeats, lambda: a.copy())
    report("row scaling in place", t_ours, "A.multiply", t_multiply)
    report("row scaling in place", t_ours, "A.copy()", t_copy)

    x = np.random.default_rng(1).standard_normal(a.shape[1])
    t_ours, got = best_of(repeats, lambda: ct.matvec(a, x))
    t_scipy, want = best_of(repeats, lambda: a @ x)
    assert got.tobytes() == want.tobytes()
    report("A @ x", t_ours, "scipy", t_scipy)

    t_ours, got = best_of(repeats, lambda: ct.to_coo(a))
    t_scipy, want = best_of(repeats, lambda: a.tocoo(copy=True))
    assert np.array_equal(got.row, want.row) and np.array_equal(got.col, want.col)
    report("COO copy", t_ours, "scipy", t_scipy)


if __name__ == "__main__":
    main(*(int(v) for v in sys.argv[1:]))
