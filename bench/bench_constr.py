"""A block of 10**5 constraints with 10**6 nonzeros entering the model, and
the batched attribute reads and writes of its handle, timed beside SciPy's
and NumPy's floors of the same size.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_constr.py [rows] [repeats]

Prints the best time of each step and its ratio to the floor:
- `m.addConstr(A @ x <= b)` plus `m.update()` beside
  `scipy.sparse.csr_matrix(A, copy=True)`;
- `c.Pi` (a read of 10**6 duals in a model of that many rows) and
  `c.RHS = b` beside `np.array(list of as many floats)`.
Every result is checked, so a fast wrong answer stops the run.
"""

import sys
import time

import numpy as np
import scipy.sparse as sp

import tarnexpy as tx
from _timing import best_of, report


def add_block(rows, repeats, nnz_per_row=10):
    rng = np.random.default_rng(7)
    nnz = rows * nnz_per_row
    A = sp.csr_matrix((rng.random(nnz), (np.repeat(np.arange(rows), nnz_per_row),
                                         rng.integers(0, rows, nnz))), shape=(rows, rows))
    b = np.arange(rows, dtype=np.float64)

    def build():
        """The time of addConstr + update alone, in a model of its own."""
        m = tx.Model()
        try:
            x = m.addMVar(rows)
            m.update()
            start = time.perf_counter()
            c = m.addConstr(A @ x <= b)
            m.update()
            seconds = time.perf_counter() - start
            return seconds, (m.NumConstrs, c.shape, float(c.RHS[-1]))
        finally:
            m.dispose()

    runs = [build() for _ in range(repeats)]
    seconds, got = min(run[0] for run in runs), runs[-1][1]
    if got != (rows, (rows,), b[-1]):
        raise SystemExit(f"constraint block: got {got}")
    floor, _ = best_of(repeats, lambda: sp.csr_matrix(A, copy=True))
    print(f"addConstr(A @ x <= b) + update, A {rows} x {rows} with {A.nnz} nonzeros")
    report("addConstr + update", seconds, "csr_matrix(A, copy=True)", floor)


def attributes(n, repeats):
    m = tx.Model()
    try:
        x = m.addMVar(n)
        m.update()
        c = m.addConstr(x <= 1.0)
        m.update()
        duals = np.linspace(-1.0, 1.0, n)
        m._setsolution("Pi", duals.tolist())
        rhs = np.arange(n, dtype=np.float64)
        values = rhs.tolist()

        read, got = best_of(repeats, lambda: c.Pi)
        if not np.array_equal(got, duals):
            raise SystemExit("c.Pi gave wrong values")
        write, _ = best_of(repeats, lambda: setattr(c, "RHS", rhs))
        m.update()
        if not np.array_equal(c.RHS, rhs):
            raise SystemExit("c.RHS = b wrote wrong values")
        floor, _ = best_of(repeats, lambda: np.array(values))
        print(f"MConstr of {n} rows")
        report("c.Pi", read, "np.array(list)", floor)
        report("c.RHS = b", write, "np.array(list)", floor)
    finally:
        m.dispose()


def main(rows=10**5, repeats=5):
    print(f"best of {repeats}")
    add_block(rows, repeats)
    attributes(10 * rows, repeats)


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
