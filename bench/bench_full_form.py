"""Multi-dimensional models in the full form, and the remaining hot paths,
each beside a floor measured in the same run.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_full_form.py [side] [repeats]

Prints, best of the repeats, each figure beside its floor and their ratio
(targets in brackets):
- x + 2*y for MVar of shape (side, side) beside making two index arrays and
  two coefficient arrays of two pairs per element [<= 20];
- the basic model at N = side / 2 (two MVar (N, N), x - y >= R and
  x + y >= 0, the objective expression 2 x.sum() + y.sum(), update()) beside
  the model's COO triplets and their CSR form [<= 9];
- (C * x).sum() for C, x of shape (200, 300) beside C.ravel() @ x.reshape(-1)
  [<= 15 ms];
- freeing the result of x + 2*y beside building it [<= 1];
- the peak memory of x + 2*y beside the memory its result keeps [<= 2];
- A @ x with A in CSC form beside scipy.sparse.csr_matrix(A) of the CSR
  form [<= 3], A of about side**2 entries, one tenth as many rows;
- m.addConstr(A @ x <= b) plus update() beside the same CSR copy [<= 5];
- m.addMVar((side, side)) plus update() beside an object array of side**2
  new Python ints [<= 4];
- x.LB = array over side**2 variables beside array.tolist() [<= 0.5].
Every result is checked before its figure is printed.
"""

import gc
import sys
import time
import tracemalloc

import numpy as np
import scipy.sparse as sp

import tarnexpy as tx
from tarnexpy._arrayexpr import MLinExpr

from _timing import best_of, check, report


def plus_twice(model, side, repeats):
    x, y = model.addMVar((side, side)), model.addMVar((side, side))
    model.update()
    t_ours, e = best_of(repeats, lambda: x + 2 * y)
    cell = e._learr[side - 1, 1]
    check(not e._is_compact and e.shape == (side, side), "x + 2*y is full")
    check(list(cell.vars) == [x._vararr[side - 1, 1], y._vararr[side - 1, 1]]
          and list(cell.coeffs) == [1.0, 2.0] and cell.constant == 0.0, "x + 2*y cell")
    n = side * side
    ix = x._idxarr().ravel().astype(np.int64)
    iy = y._idxarr().ravel().astype(np.int64)
    ones, twos = np.ones(n), np.full(n, 2.0)

    def pairs():
        return np.column_stack((ix, iy)), np.column_stack((ones, twos))

    t_floor, (idx, val) = best_of(repeats, pairs)
    check(idx.shape == (n, 2) and val[0, 1] == 2.0, "index pairs")

    # Freeing the result beside building it, one at a time.
    t_build = t_free = float("inf")
    for _ in range(repeats):
        e = None
        start = time.perf_counter()
        e = x + 2 * y
        mid = time.perf_counter()
        e = None
        end = time.perf_counter()
        t_build, t_free = min(t_build, mid - start), min(t_free, end - mid)

    # Peak memory while x + 2*y is built, beside what its result keeps.
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    e = x + 2 * y
    kept, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    check(e.shape == (side, side), "x + 2*y under tracemalloc")
    e = None
    return (t_ours, t_floor), (t_free, t_build), (peak - base, kept - base)


def basic_model(N, repeats):
    R = np.arange(N * N, dtype=np.float64).reshape(N, N)

    def build():
        m = tx.Model()
        try:
            x, y = m.addMVar((N, N)), m.addMVar((N, N))
            m.update()
            c1 = m.addConstr(x - y >= R)
            c2 = m.addConstr(x + y >= 0)
            obj = 2 * x.sum() + y.sum()
            m.update()
            return m.NumConstrs, c1.shape, c2.shape, len(obj.item().vars)
        finally:
            m.dispose()

    t_ours, result = best_of(repeats, build)
    check(result == (2 * N * N, (N, N), (N, N), 2 * N * N), "basic model")
    n = N * N

    def triplets():
        rows = np.repeat(np.arange(2 * n), 2)
        cols = np.empty(4 * n, dtype=np.int64)
        cols[0::2] = np.tile(np.arange(n), 2)
        cols[1::2] = cols[0::2] + n
        vals = np.tile(np.array([1.0, -1.0, 1.0, 1.0]), n)
        return sp.coo_matrix((vals, (rows, cols)), shape=(2 * n, 2 * n)).tocsr()

    t_floor, A = best_of(repeats, triplets)
    check(A.nnz == 4 * n, "COO triplets")
    return t_ours, t_floor


def elementwise_sum(model, repeats):
    rng = np.random.default_rng(3)
    C = rng.uniform(0.5, 2.0, size=(200, 300))
    x = model.addMVar((200, 300))
    model.update()
    t_ours, s = best_of(repeats, lambda: (C * x).sum())
    cell = s.item()
    check(list(cell.coeffs) == C.ravel().tolist() and list(cell.vars) == x._vararr.ravel().tolist(),
          "(C * x).sum()")
    t_floor, _ = best_of(repeats, lambda: C.ravel() @ x.reshape(-1))
    return t_ours, t_floor


def products(model, side, repeats):
    nnz = side * side
    rows = max(nnz // 10, 1)
    rng = np.random.default_rng(7)
    x = model.addMVar(rows)
    model.update()
    A = sp.random(rows, rows, density=nnz / rows / rows, format="csr", random_state=rng)
    A_csc = A.tocsc()
    b = rng.uniform(size=rows)
    t_copy, _ = best_of(repeats, lambda: sp.csr_matrix(A, copy=True))
    t_csc, e = best_of(repeats, lambda: A_csc @ x)
    (P, xs), = e._matmulparts
    check(abs(P - A).sum() == 0 and xs._vararr.tolist() == x._vararr.tolist(), "CSC A @ x")

    def constrs():
        c = model.addConstr(A @ x <= b)
        model.update()
        return c

    t_constr, c = best_of(repeats, constrs)
    check(c.shape == (rows,) and c._constrarr[-1]._rowno == model.NumConstrs - 1,
          "addConstr(A @ x <= b)")
    return (t_csc, t_copy), (t_constr, t_copy)


def variables(side, repeats):
    n = side * side

    def add():
        m = tx.Model()
        x = m.addMVar((side, side))
        m.update()
        index = x._vararr[-1, -1]._colno
        m.dispose()
        return index

    t_ours, last = best_of(repeats, add)
    check(last == n - 1, "addMVar + update")
    t_floor, arr = best_of(repeats, lambda: np.array(list(range(10**9, 10**9 + n)), dtype=object))
    check(arr.size == n, "object array of ints")
    return t_ours, t_floor


def lower_bounds(model, side, repeats):
    x = model.addMVar((side, side))
    model.update()
    values = np.random.default_rng(1).uniform(-5.0, 0.0, size=(side, side))

    def write():
        x.LB = values

    t_ours, _ = best_of(repeats, write)
    check(np.array_equal(x.LB, values), "x.LB = array")
    t_floor, _ = best_of(repeats, values.tolist)
    return t_ours, t_floor


def main(side=1000, repeats=5):
    model = tx.Model()
    try:
        (sum2, pairs), (free, build), (peak, kept) = plus_twice(model, side, max(2, repeats // 2))
        csum, cfloor = elementwise_sum(model, repeats)
        (csc, copy), (constr, copy2) = products(model, side, repeats)
        lb, tolist = lower_bounds(model, side, repeats)
    finally:
        model.dispose()
    basic, triplets = basic_model(side // 2, max(2, repeats // 2))
    addmvar, ints = variables(side, repeats)
    print(f"best of {repeats}; side {side}")
    report(f"x + 2*y ({side}, {side})", sum2, "index/coeff pairs", pairs)
    report(f"basic model N={side // 2}", basic, "COO triplets + CSR", triplets)
    report("(C * x).sum() (200, 300)", csum, "C.ravel() @ x.reshape(-1)", cfloor)
    report("free x + 2*y", free, "build x + 2*y", build)
    print(f"  peak memory of x + 2*y       {peak / 2**20:9.1f} MiB   result keeps"
          f"                {kept / 2**20:9.1f} MiB   ratio {peak / kept:5.2f}")
    report("CSC A @ x", csc, "csr_matrix(A, copy=True)", copy)
    report("addConstr(A @ x <= b)+update", constr, "csr_matrix(A, copy=True)", copy2)
    report(f"addMVar(({side}, {side}))+update", addmvar, "object array of new ints", ints)
    report("x.LB = array", lb, "array.tolist()", tolist)


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
