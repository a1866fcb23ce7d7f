"""Attribute reads and writes of an MVar of shape (1000, 1000), timed beside
the raw `_propaccess` list call and NumPy's list-to-array conversion.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_mvar_attrs.py [rows] [repeats]

Prints the best time of `x.X` and `x.LB = array` next to the time of
`_gettypedattrlist` / `_settypedattrlist` over the same indices and of
`np.array(list_of_floats)`, and the element index walk `x._idxarr()`; the
results are checked against each other.
"""

import sys

import numpy as np

import tarnexpy as tx
from tarnexpy import _propaccess
from tarnexpy._arrayexpr import MVar

from _timing import best_of

DBL = 2


def main(rows=1000, repeats=7):
    shape = (rows, 1000)
    n = rows * 1000
    model = tx.Model()
    try:
        arr = np.empty(n, dtype=object)
        arr[:] = [model.addVar() for _ in range(n)]
        model.update()
        x = MVar(arr.reshape(shape))
        solution = [0.25 * i for i in range(n)]
        model._setsolution("X", solution)
        indices = list(range(n))
        bounds = np.linspace(-1.0, 1.0, n).reshape(shape)
        bound_list = bounds.ravel().tolist()

        raw_read, raw_values = best_of(
            repeats, lambda: _propaccess._gettypedattrlist(x, "X", DBL, indices))
        numpy, _ = best_of(repeats, lambda: np.array(raw_values))
        idxarr, _ = best_of(repeats, lambda: x._idxarr())
        read, got = best_of(repeats, lambda: x.X)
        if not np.array_equal(got, np.array(solution).reshape(shape)):
            raise SystemExit("x.X gave wrong values")

        raw_write, _ = best_of(
            repeats, lambda: _propaccess._settypedattrlist(x, "LB", DBL, indices, bound_list))
        write, _ = best_of(repeats, lambda: x.__setattr__("LB", bounds))
        model.update()
        if not np.array_equal(x.LB, bounds):
            raise SystemExit("x.LB = array wrote wrong values")

        print(f"MVar {shape}, best of {repeats}")
        print(f"  x.X                    {read * 1e3:8.2f} ms"
              f"   ({read / numpy:.2f} x np.array(list))")
        print(f"  _gettypedattrlist      {raw_read * 1e3:8.2f} ms")
        print(f"  np.array(list)         {numpy * 1e3:8.2f} ms")
        print(f"  x._idxarr()            {idxarr * 1e3:8.2f} ms")
        print(f"  x.LB = array           {write * 1e3:8.2f} ms"
              f"   ({write / numpy:.2f} x np.array(list))")
        print(f"  _settypedattrlist      {raw_write * 1e3:8.2f} ms")
    finally:
        model.dispose()


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
