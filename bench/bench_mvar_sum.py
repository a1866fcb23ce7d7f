"""Sums of an MVar of shape (1000, 1000), timed beside 10**6 Python-level
list appends into 1000 lists (the floor of building the same term lists by
hand).

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_mvar_sum.py [rows] [repeats]

Prints the best time of `x.sum(axis=0)`, `x.sum(axis=1)` and `x.sum()`
and their ratio to the appends; the results are checked against the
variables they must hold.
"""

import sys

import numpy as np

import tarnexpy as tx

from _timing import best_of


def main(rows=1000, repeats=5):
    model = tx.Model()
    try:
        x = model.addMVar((rows, 1000))
        model.update()
        cells = x._vararr

        def appends():
            coeffs = [[] for _ in range(1000)]
            terms = [[] for _ in range(1000)]
            for row in cells.tolist():
                for j, var in enumerate(row):
                    coeffs[j].append(1.0)
                    terms[j].append(var)
            return terms

        floor, by_hand = best_of(repeats, appends)
        print(f"MVar ({rows}, 1000), best of {repeats}")
        for label, axis in [("x.sum(axis=0)", 0), ("x.sum(axis=1)", 1), ("x.sum()", None)]:
            seconds, got = best_of(repeats, lambda: x.sum(axis=axis))
            if axis == 0 and [c.vars for c in got._learr] != by_hand:
                raise SystemExit("x.sum(axis=0) gave wrong terms")
            if axis is None and got._learr[()].vars != list(cells.flat):
                raise SystemExit("x.sum() gave wrong terms")
            print(f"  {label:<16} {seconds * 1e3:8.2f} ms  {seconds / floor:6.2f} x list appends")
        print(f"  {'list appends':<16} {floor * 1e3:8.2f} ms")
    finally:
        model.dispose()


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
