"""Building one-term LinExpr cells in bulk (the full form of a variable
array), timed beside the bare constructor calls and a Python loop.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_cells.py [cells] [repeats]

Prints the best time per cell of the shared core's builder
(`_coretest.linexprs_one_term`: LinExpr() plus full-length term lists), of
the constructor alone (`_coretest.new_linexprs`), their difference, and of
`[LinExpr(1.0, v) for v in vars]`; the built cells are checked.
"""

import sys

import numpy as np

import tarnexpy as tx
from tarnexpy import _coretest
from tarnexpy._nucleus import LinExpr

from _timing import best_of


def main(n=1_000_000, repeats=5):
    model = tx.Model()
    try:
        vars_ = np.empty(n, dtype=object)
        vars_[:] = [model.addVar() for _ in range(n)]
        model.update()

        ctor, _ = best_of(repeats, lambda: _coretest.new_linexprs(LinExpr, n))
        build, cells = best_of(repeats, lambda: _coretest.linexprs_one_term(LinExpr, vars_, 1.0))
        python, _ = best_of(repeats, lambda: [LinExpr(1.0, v) for v in vars_])
        for k in (0, n // 2, n - 1):
            c = cells[k]
            if (c.constant, list(c.coeffs), list(c.vars)) != (0.0, [1.0], [vars_[k]]):
                raise SystemExit(f"cell {k} built wrong")
        if cells[0].coeffs[0] is not cells[n - 1].coeffs[0]:
            raise SystemExit("equal coefficients do not share one float")

        per = 1e9 / n
        print(f"{n} one-term LinExpr cells, best of {repeats}, ns per cell")
        print(f"  builder (LinExpr() + lists)   {build * per:8.1f}")
        print(f"  LinExpr() alone               {ctor * per:8.1f}")
        print(f"  builder beyond the constructor{(build - ctor) * per:8.1f}")
        print(f"  [LinExpr(1.0, v) for v]       {python * per:8.1f}   "
              f"({python / build:.1f}x the builder)")
    finally:
        model.dispose()


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
