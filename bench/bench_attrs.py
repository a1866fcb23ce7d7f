"""Batched attribute reads and writes of 10**6 doubles, timed beside NumPy.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_attrs.py [n] [repeats]

Prints the best time per element of `_settypedattrlist` and
`_gettypedattrlist` on a double variable attribute, next to the time NumPy
needs for `np.array(list_of_n_floats)`.
"""

import sys

import numpy as np

import tarnexpy
from tarnexpy import _propaccess

from _timing import best_of

DBL = 2


class VarArray:
    """The attribute protocol of a variable array."""

    _typename = "MVar"
    _typeenum = 1

    def __init__(self, cmodel):
        self._cmodel = cmodel


def main(n=10**6, repeats=7):
    model = tarnexpy.Model("bench")
    try:
        model.addMVar(n)
        model.update()
        x = VarArray(model._cmodel)
        indices = list(range(n))
        values = [0.5 * i - 1.0 for i in range(n)]

        write, _ = best_of(
            repeats, lambda: _propaccess._settypedattrlist(x, "Cost", DBL, indices, values))
        read, got = best_of(repeats, lambda: _propaccess._gettypedattrlist(x, "Cost", DBL, indices))
        numpy, array = best_of(repeats, lambda: np.array(values))

        # A fast wrong answer is no answer.
        if got != values or not np.array_equal(np.array(got), array):
            raise SystemExit("read-back differs from what was written")

        print(f"n = {n}, best of {repeats}")
        print(f"  _settypedattrlist (double)  {write / n * 1e9:7.2f} ns per element")
        print(f"  _gettypedattrlist (double)  {read / n * 1e9:7.2f} ns per element")
        print(f"  np.array(list of floats)    {numpy / n * 1e9:7.2f} ns per element")
    finally:
        model.dispose()


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
