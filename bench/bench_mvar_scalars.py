"""MVar operators with a NumPy scalar beside the same with a Python float.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_mvar_scalars.py [side] [repeats]

A NumPy scalar is what w[i] and w.sum() give; it converts by NumPy's own
code, as a float does, so an operator should cost the same with either.
Prints, for MVar x of shape (side, side) (full form), best of the repeats,
x / c, x * c, c * x and x + c with c = numpy.float64(2) beside the same
with c = 2.0 and their ratio [<= 1.1]. The two are timed in turns, so that
both see the same load, and their results are compared first.
"""

import sys
import time

import numpy as np

import tarnexpy as tx

from _timing import check, report

OPS = [("x / c", lambda x, c: x / c), ("x * c", lambda x, c: x * c),
       ("c * x", lambda x, c: c * x), ("x + c", lambda x, c: x + c)]


def cell_terms(e, pos):
    cell = e._learr[pos]
    return cell.constant, list(cell.coeffs), [id(v) for v in cell.vars]


def in_turns(repeats, first, second):
    """Best times of first() and second(), run one after the other; each
    result is released outside the timed region."""
    best = [float("inf"), float("inf")]
    for _ in range(repeats):
        for k, fn in enumerate((first, second)):
            start = time.perf_counter()
            result = fn()
            best[k] = min(best[k], time.perf_counter() - start)
            result = None  # noqa: F841
    return best


def main(side=1000, repeats=5):
    model = tx.Model()
    try:
        x = model.addMVar((side, side))
        model.update()
        numpy_c, float_c = np.float64(2), 2.0
        print(f"best of {repeats}, x of shape ({side}, {side})")
        for label, op in OPS:
            a, b = op(x, numpy_c), op(x, float_c)
            check(not a._is_compact and a.shape == b.shape == (side, side), f"{label} is full")
            for pos in [(0, 0), (side // 2, side - 1), (side - 1, side - 1)]:
                check(cell_terms(a, pos) == cell_terms(b, pos), f"{label} cell {pos}")
            a = b = None
            t_numpy, t_float = in_turns(repeats, lambda: op(x, numpy_c), lambda: op(x, float_c))
            report(f"{label}, c = np.float64(2)", t_numpy, "c = 2.0", t_float)
    finally:
        model.dispose()


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
