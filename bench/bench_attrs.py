"""Batched attribute reads and writes of 10**6 doubles, timed beside NumPy.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_attrs.py [n] [repeats]

Prints the best time per element of `_settypedattrlist` and
`_gettypedattrlist` on a double variable attribute, next to the time NumPy
needs for `np.array(list_of_n_floats)`.
"""

import ctypes
import pathlib
import sys

import numpy as np

import tarnexpy
from tarnexpy import _propaccess

from _timing import best_of

DBL = 2


def open_engine():
    lib = ctypes.CDLL(str(pathlib.Path(tarnexpy.__file__).parent / ".libs" / "libtarnex120.so"))
    ptr = ctypes.c_void_p
    lib.TNXloadenv.argtypes = [ctypes.POINTER(ptr)]
    lib.TNXnewmodel.argtypes = [ptr, ctypes.POINTER(ptr), ctypes.c_char_p]
    lib.TNXaddvars.argtypes = [ptr, ctypes.c_int] + [ptr] * 5
    lib.TNXupdatemodel.argtypes = [ptr]
    lib.TNXfreemodel.argtypes = [ptr]
    lib.TNXfreeenv.argtypes = [ptr]
    return lib


class ModelHandle:
    """What `_cmodel` holds: the engine's model pointer for `_toolbox._ptr`."""

    def __init__(self, address):
        self._enginehandle = address


class VarArray:
    """The attribute protocol of a variable array."""

    _typename = "MVar"
    _typeenum = 1

    def __init__(self, cmodel):
        self._cmodel = cmodel


def main(n=10**6, repeats=7):
    lib = open_engine()
    env, model = ctypes.c_void_p(), ctypes.c_void_p()
    if lib.TNXloadenv(ctypes.byref(env)) or lib.TNXnewmodel(env, ctypes.byref(model), b"bench"):
        raise SystemExit("cannot create an engine model")
    try:
        if lib.TNXaddvars(model, n, None, None, None, None, None) or lib.TNXupdatemodel(model):
            raise SystemExit("cannot add variables")
        x = VarArray(ModelHandle(model.value))
        indices = list(range(n))
        values = [0.5 * i - 1.0 for i in range(n)]

        write, _ = best_of(repeats, lambda: _propaccess._settypedattrlist(x, "Obj", DBL, indices, values))
        read, got = best_of(repeats, lambda: _propaccess._gettypedattrlist(x, "Obj", DBL, indices))
        numpy, array = best_of(repeats, lambda: np.array(values))

        # A fast wrong answer is no answer.
        if got != values or not np.array_equal(np.array(got), array):
            raise SystemExit("read-back differs from what was written")

        print(f"n = {n}, best of {repeats}")
        print(f"  _settypedattrlist (double)  {write / n * 1e9:7.2f} ns per element")
        print(f"  _gettypedattrlist (double)  {read / n * 1e9:7.2f} ns per element")
        print(f"  np.array(list of floats)    {numpy / n * 1e9:7.2f} ns per element")
    finally:
        lib.TNXfreemodel(model)
        lib.TNXfreeenv(env)


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
