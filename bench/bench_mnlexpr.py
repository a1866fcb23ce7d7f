"""MNLExpr operations beside Python loops that make the same calls of the
expression-tree layer, and beside the creation of as many small objects.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_mnlexpr.py [n] [repeats]

Prints, best of the repeats, for
- x / y with x, y (n, n) variable arrays (10^6 cells for the default
  n = 1000): the variables become a linear array (x._toexpr(), native,
  timed on both sides), the nonlinear class converts it and y to trees and
  makes one divide node and one cell per element;
- (x / y).sum(axis=0): one sum node and one cell per column over n summands;
- A @ f with A an (n, n) CSR matrix of n * n stored entries (10^6) and f a
  nonlinear vector: one constant leaf and one product node per entry (none
  for an entry equal to 1), one sum node and one cell per row.
Beside each: the same calls of _ExprTree and NLExpr made by a Python loop,
and, as the floor, the native creation of as many small objects as the
result holds (float objects made by ndarray.tolist()); the ratios are our
time over theirs (below 1 against the loop: the native pass is faster).
Each result is checked against the loop's before any figure is printed.
"""

import sys

import numpy as np
import scipy.sparse as sp

import tarnexpy as tx
from tarnexpy._arrayexpr import MNLExpr
from tarnexpy._nucleus import NLExpr, _ExprTree as T

from _timing import best_of, check, report


def object_count(f):
    """The objects the cells of an MNLExpr hold: cells, tree nodes and the
    children tuples that are not empty, each counted once."""
    seen, stack = set(), [c._root for c in f._nlearr.flat]
    count = f.size
    while stack:
        tree = stack.pop()
        if id(tree) in seen:
            continue
        seen.add(id(tree))
        count += 1 + bool(tree.children)
        stack.extend(tree.children)
    return count


def same_trees(got, expected, what, step=1):
    cells = list(got._nlearr.flat)[::step]
    check(len(cells) == len(expected[::step]) and
          all(str(a) == str(b) for a, b in zip(cells, expected[::step])), what)


def floor_of(f, repeats):
    n = object_count(f)
    t, _ = best_of(repeats, lambda: np.arange(n, dtype=float).tolist())
    return t, n


def bench_divide(x, y, repeats):
    ours, f = best_of(repeats, lambda: x / y)

    def loop():
        cells = x._toexpr()._learr.ravel().tolist()
        made = [NLExpr(T._from_linexpr(le)) for le in cells]
        divisors = [T._from_var(v) for v in y._vararr.ravel().tolist()]
        return [NLExpr(T._from_divide(c._root, d)) for c, d in zip(made, divisors)]

    theirs, expected = best_of(repeats, loop)
    same_trees(f, expected, "x / y", step=997)
    return ours, theirs, floor_of(f, repeats), f


def bench_sum(f, repeats):
    ours, s = best_of(repeats, lambda: f.sum(axis=0))
    columns = [list(col) for col in f._nlearr.T]
    theirs, expected = best_of(repeats, lambda: [NLExpr._from_plus(*col) for col in columns])
    same_trees(s, expected, "sum(axis=0)")
    t, _ = best_of(repeats, lambda: np.arange(f.size, dtype=float).tolist())
    return ours, theirs, (t, f.size)


def bench_matmul(A, f, repeats):
    ours, g = best_of(repeats, lambda: A @ f)
    trees = [c._root for c in f._nlearr]
    rows = [(A.indices[A.indptr[i]:A.indptr[i + 1]].tolist(),
             A.data[A.indptr[i]:A.indptr[i + 1]].tolist()) for i in range(A.shape[0])]

    def loop():
        out = []
        for cols, values in rows:
            terms = [trees[j] if v == 1.0 else T._from_multiply(T._from_constant(v), trees[j])
                     for j, v in zip(cols, values)]
            out.append(NLExpr(terms[0]) if len(terms) == 1 else NLExpr(T._from_plus(*terms)))
        return out

    theirs, expected = best_of(repeats, loop)
    same_trees(g, expected, "A @ f", step=7)
    return ours, theirs, floor_of(g, repeats)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    model = tx.Model()
    x, y, z = model.addMVar((n, n)), model.addMVar((n, n)), model.addMVar((n,))
    model.update()
    rng = np.random.default_rng(1)
    A = sp.csr_matrix(rng.integers(1, 5, size=(n, n)) / 2.0)  # some entries are 1

    divide = bench_divide(x, y, repeats)
    rows = [("x / y", divide[:3]), ("(x / y).sum(axis=0)", bench_sum(divide[3], repeats)),
            ("A @ f", bench_matmul(A, MNLExpr._from_mvar(z), repeats))]
    print(f"MNLExpr with n = {n}, best of {repeats}")
    for name, (ours, loop, (floor, objects)) in rows:
        print(f"{name}")
        report("  ours", ours, "Python loop, same calls", loop)
        report("  ours", ours, f"{objects} floats, tolist()", floor)
    model.dispose()


if __name__ == "__main__":
    main()
