"""Work that must stay linear, timed at scale beside a floor of the same size.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_scale.py [repeats]

Prints, per case, the best time and its ratio to the floor:
- engine list calls over 10**6 shuffled indices beside NumPy's `np.take`;
- 10**5 one-at-a-time engine additions (and 2 * 10**4 additions each
  followed by a model update) beside as many trivial engine calls;
- `Model.addMVar` of 10**6 variables, an update, the removal of half of
  them and another update, beside making 10**6 Python objects into an array.
Every result is checked, so a fast wrong answer stops the run.
"""

import ctypes
import glob
import os
import sys

import numpy as np

import tarnexpy as tx

from _timing import best_of, report

P, S, I, I64 = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int64
NONLINEAR = 1


class Columns(ctypes.Structure):
    _fields_ = [("count", I64), ("lower", P), ("upper", P), ("cost", P),
                ("kinds", P), ("tags", P)]


def engine():
    libs = os.path.join(os.path.dirname(tx.__file__), ".libs")
    lib = ctypes.CDLL(glob.glob(os.path.join(libs, "libtarnex120.so*"))[0])
    for name in ("TNXsetdblattrlist", "TNXgetdblattrlist"):
        getattr(lib, name).argtypes = [P, S, I, P, P]
    lib.tnx_env_create.argtypes = [P]
    lib.tnx_env_release.argtypes = [P]
    lib.tnx_model_create.argtypes = [P, S, P]
    lib.tnx_model_destroy.argtypes = [P]
    lib.tnx_model_commit.argtypes = [P]
    lib.tnx_model_add_columns.argtypes = [P, P]
    lib.tnx_model_add_general.argtypes = [P, I, I64, P, P]
    lib.TNXgetintattr.argtypes = [P, S, P]
    lib.TNXgetnumattributes.argtypes = [P]
    return lib


def add_columns(lib, m, n, upper=None):
    columns = Columns(n, None, upper, None, None, None)
    return lib.tnx_model_add_columns(m, ctypes.byref(columns))


class EngineModel:
    """An engine model of its own, freed on exit."""

    def __init__(self, lib):
        self.lib, self.env, self.ptr = lib, P(), P()
        if lib.tnx_env_create(ctypes.byref(self.env)) or \
                lib.tnx_model_create(self.env, b"bench", ctypes.byref(self.ptr)):
            raise SystemExit("cannot create an engine model")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.lib.tnx_model_destroy(self.ptr)
        self.lib.tnx_env_release(self.env)

    def count(self, name):
        out = ctypes.c_int()
        if self.lib.TNXgetintattr(self.ptr, name.encode(), ctypes.byref(out)):
            raise SystemExit(f"cannot read {name}")
        return out.value


def expect(got, wanted, what):
    if got != wanted:
        raise SystemExit(f"{what}: got {got}, expected {wanted}")


def list_calls(lib, repeats, n=10**6):
    ub = np.arange(n, dtype=np.float64)
    ind = np.random.default_rng(1).permutation(n).astype(np.int32)
    out = np.empty(n, dtype=np.float64)
    ptr = lambda a: a.ctypes.data_as(P)
    with EngineModel(lib) as m:
        if add_columns(lib, m.ptr, n, ptr(ub)) or lib.tnx_model_commit(m.ptr):
            raise SystemExit("cannot add variables")
        write, _ = best_of(repeats, lambda: lib.TNXsetdblattrlist(m.ptr, b"LB", n, ptr(ind),
                                                                  ptr(ub)))
        read, _ = best_of(repeats, lambda: lib.TNXgetdblattrlist(m.ptr, b"LB", n, ptr(ind),
                                                                 ptr(out)))
    floor, taken = best_of(repeats, lambda: np.take(ub, ind))
    expect(np.array_equal(out, ub) and np.array_equal(taken, ind), True, "values read back")
    print(f"engine list calls, n = {n}")
    report("TNXsetdblattrlist", write, "np.take", floor)
    report("TNXgetdblattrlist", read, "np.take", floor)


def single_additions(lib, repeats, n=10**5, with_update=2 * 10**4):
    def add_constraints():
        with EngineModel(lib) as m:
            # Each names variable 0 as its result.
            add_columns(lib, m.ptr, 1)
            lib.tnx_model_commit(m.ptr)
            column = (I * 1)(0)
            for _ in range(n):
                lib.tnx_model_add_general(m.ptr, NONLINEAR, 1, column, None)
            lib.tnx_model_commit(m.ptr)
            return m.count("GenCount")

    def add_updated_vars():
        with EngineModel(lib) as m:
            for _ in range(with_update):
                add_columns(lib, m.ptr, 1)
                lib.tnx_model_commit(m.ptr)
            return m.count("VarCount")

    def trivial_calls():
        with EngineModel(lib) as m:
            for _ in range(n):
                lib.TNXgetnumattributes(m.ptr)

    constraints, got = best_of(repeats, add_constraints)
    expect(got, n, "constraints added one at a time")
    updated, got = best_of(repeats, add_updated_vars)
    expect(got, with_update, "variables added one at a time")
    floor, _ = best_of(repeats, trivial_calls)
    print(f"one-at-a-time additions, {n} (with an update each: {with_update})")
    report("tnx_model_add_general", constraints, "trivial calls", floor)
    report("add_columns + commit", updated, "trivial calls", floor * with_update / n)


def many_variables(repeats, n=10**6):
    rows = n // 1000

    def build_and_remove():
        model = tx.Model()
        try:
            mv = model.addMVar((rows, 1000), ub=np.arange(float(n)).reshape(rows, 1000))
            model.update()
            cells = mv._vararr
            model.remove(mv[: rows // 2])
            model.update()
            return (cells[-1, -1]._colno, cells[0, 0]._colno, model.VarCount)
        finally:
            model.dispose()

    def objects_into_array():
        arr = np.empty(n, dtype=object)
        arr[:] = [object() for _ in range(n)]
        return arr

    seconds, got = best_of(repeats, build_and_remove)
    expect(got, (n - n // 2 - 1, -2, n - n // 2), "indices after the removal")
    floor, _ = best_of(repeats, objects_into_array)
    print(f"addMVar, update, remove half, update; n = {n}")
    report("Model.addMVar ... remove", seconds, "objects into an array", floor)


def main(repeats=5):
    lib = engine()
    print(f"best of {repeats}")
    list_calls(lib, repeats)
    single_additions(lib, repeats)
    many_variables(repeats)


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:2]))
