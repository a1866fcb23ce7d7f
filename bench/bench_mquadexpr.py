"""Quadratic expression arrays beside SciPy.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_mquadexpr.py [nnz] [repeats]

Prints, best of the repeats, each figure beside its floor and their ratio:
- x @ Q @ x for Q a CSR matrix n x n of `nnz` entries (n = nnz / 10),
  beside Q.tocoo(copy=True);
- its compact value getValue(), beside SciPy's xv @ (Q @ xv) on the
  solution values (their read included on our side only);
- obj += xi @ Qi @ xi over 1000 blocks of 1000 entries, beside the COO
  copies of all blocks: the parts are collected, not merged per block;
- the full builder x @ Q @ y with x and y of two rows and columns and Q of
  `nnz` entries, beside the COO copy: the cells come from the entries,
  never from a dense Q.
Results are checked before any figure is printed.
"""

import sys

import numpy as np
import scipy.sparse as sp

import tarnexpy as tx
from tarnexpy._arrayexpr import MQuadExpr, MVar

from _timing import best_of, check, report


def quadratic_form(model, nnz, repeats):
    n = max(nnz // 10, 1)
    rng = np.random.default_rng(7)
    Q = sp.random(n, n, density=nnz / n**2, format="csr", random_state=rng)
    x = model.addMVar(n)
    model.update()
    model._setsolution("X", rng.standard_normal(len(model.variables())).tolist())
    t_coo, _ = best_of(repeats, lambda: Q.tocoo(copy=True))
    t_ours, q = best_of(repeats, lambda: x @ Q @ x)
    xv = x.X
    t_floor, expected = best_of(repeats, lambda: xv @ (Q @ xv))
    t_value, value = best_of(repeats, lambda: q.getValue())
    check(q._is_compact and np.isclose(value, expected), "x @ Q @ x")
    report("x @ Q @ x", t_ours, "Q.tocoo(copy=True)", t_coo)
    report("getValue()", t_value, "xv @ (Q @ xv)", t_floor)
    return Q, x


def accumulated_blocks(model, repeats, blocks=1000, per_block=1000):
    rng = np.random.default_rng(8)
    k = 100
    xs = [model.addMVar(k) for _ in range(blocks)]
    model.update()
    Qs = [sp.random(k, k, density=per_block / k**2, format="csr", random_state=rng)
          for _ in range(blocks)]

    def build():
        obj = MQuadExpr.zeros(())
        for xi, Qi in zip(xs, Qs):
            obj += xi @ Qi @ xi
        return obj

    t_floor, _ = best_of(repeats, lambda: [Qi.tocoo(copy=True) for Qi in Qs])
    t_ours, obj = best_of(repeats, build)
    check(obj._is_compact and len(obj._quadparts) == blocks, "obj += xi @ Qi @ xi")
    report(f"obj += xi @ Qi @ xi x{blocks}", t_ours, "tocoo(copy=True) of each", t_floor)


def full_builder(Q, x, repeats):
    n = Q.shape[0]
    X = MVar(np.stack([x._vararr, np.roll(x._vararr, 1)]))
    t_coo, _ = best_of(repeats, lambda: Q.tocoo(copy=True))
    t_ours, q = best_of(repeats, lambda: MQuadExpr._from_quadfun(X, Q, X.T))
    check(q.shape == (2, 2) and sum(len(c.coeffs) for c in q._qearr.flat) == 4 * Q.nnz,
          "full x @ Q @ y")
    report(f"full (2,{n}) @ Q @ ({n},2)", t_ours, "Q.tocoo(copy=True)", t_coo)


def main(nnz=1_000_000, repeats=5):
    model = tx.Model()
    try:
        print(f"best of {repeats}; matrices of about {nnz} entries")
        Q, x = quadratic_form(model, nnz, repeats)
        accumulated_blocks(model, repeats)
        full_builder(Q, x, max(1, repeats // 2))
    finally:
        model.dispose()


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
