"""concatenate of many compact linear pieces, which it must join in full
form: each piece becomes its cells in one native pass.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_routines.py [pieces] [rows] [repeats]

Prints, best of the repeats, for `pieces` compact MLinExpr of `rows` rows
each (A @ x + b with A sparse):
- concatenate(pieces) beside _to_full() of one compact expression of all
  the rows with the same terms per row, the floor of making that many
  cells from a compact form;
- the same beside numpy.concatenate of the pieces' full cell arrays made
  beforehand (the join alone, no cells made);
- concatenate of the pieces' variable arrays (MVar) beside
  numpy.concatenate of their element arrays.
Results are checked cell by cell on sample rows before any figure is printed.
"""

import sys

import numpy as np
import scipy.sparse as sp

import tarnexpy as tx
from tarnexpy._arrayexpr import MLinExpr, MVar

from _timing import best_of, check, report


def compact_piece(A, x, b):
    e = A @ x + b
    check(e._is_compact, "pieces are compact")
    return e


def main(pieces=100, rows=10_000, repeats=5):
    model = tx.Model()
    try:
        x = model.addMVar(rows)
        model.update()
        A = sp.diags([np.arange(1.0, rows + 1), np.ones(rows - 1)], [0, 1], format="csr")
        parts = [compact_piece(A, x, np.full(rows, float(k))) for k in range(pieces)]
        ours, joined = best_of(repeats, lambda: tx.concatenate(parts))

        check(type(joined) is MLinExpr and not joined._is_compact, "full MLinExpr")
        check(joined.shape == (pieces * rows,), "shape")
        for k in (0, pieces // 2, pieces - 1):
            for r in (0, rows // 3, rows - 1):
                cell = joined._learr[k * rows + r]
                want_vars = [x._vararr[r]] + ([x._vararr[r + 1]] if r + 1 < rows else [])
                check(cell.vars == want_vars and cell.coeffs == [r + 1.0] + [1.0] * (
                    len(want_vars) - 1) and cell.constant == float(k), f"piece {k} row {r}")
        for part in parts:
            check(part._is_compact, "operands stay compact")

        y = model.addMVar(pieces * rows)
        model.update()
        n = pieces * rows  # the same terms per row as the pieces
        big = sp.diags([np.tile(np.arange(1.0, rows + 1), pieces), np.ones(n - 1)], [0, 1],
                       format="csr") @ y + np.zeros(n)
        floor, _ = best_of(repeats, big._to_full)

        learrs = [p._to_full()._learr for p in parts]
        join, _ = best_of(repeats, lambda: np.concatenate(learrs))

        mvars = [MVar(x._vararr.copy()) for _ in range(pieces)]
        t_mvar, got = best_of(repeats, lambda: tx.concatenate(mvars))
        check(all(a is b for a, b in zip(got._vararr[::rows], [x._vararr[0]] * pieces)), "MVar")
        t_np, _ = best_of(repeats, lambda: np.concatenate([m._vararr for m in mvars]))

        print(f"best of {repeats}; {pieces} compact pieces of {rows} rows")
        report("concatenate (compact pieces)", ours, f"_to_full, {pieces * rows} rows", floor)
        report("concatenate (compact pieces)", ours, "np.concatenate of cells", join)
        report("concatenate (MVar pieces)", t_mvar, "np.concatenate of _vararr", t_np)
    finally:
        model.dispose()


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:4]))
