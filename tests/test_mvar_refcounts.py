"""Repeated MVar operations, their failures included, leave the reference
counts of the variables, the element array and the model unchanged and leak
no objects."""

import gc
import sys

import numpy as np
import pytest

import tarnexpy as tx
from leakcheck import assert_no_leaks
from tarnexpy._arrayexpr import MVar


@pytest.fixture(scope="module")
def setup(six_solved_vars):
    vs, arr = six_solved_vars
    arr = arr.reshape(2, 3)
    return vs, arr, MVar(arr)


OPERATIONS = {
    "init": lambda vs, arr, x: MVar(arr),
    "fromlist": lambda vs, arr, x: MVar.fromlist(vs),
    "fromlist-nested": lambda vs, arr, x: MVar.fromlist([vs[:3], vs[3:]]),
    "fromlist-refused": lambda vs, arr, x: MVar.fromlist([vs[0], 5]),
    "getitem": lambda vs, arr, x: x[0, 1],
    "reshape": lambda vs, arr, x: x.reshape(-1, order="F"),
    "diagonal": lambda vs, arr, x: x.diagonal(),
    "read-double": lambda vs, arr, x: x.X,
    "read-string": lambda vs, arr, x: x.Tag,
    "read-char": lambda vs, arr, x: x.Kind,
    "write-array": lambda vs, arr, x: setattr(x, "LB", np.zeros((2, 3))),
    "write-refused": lambda vs, arr, x: setattr(x, "LB", [1, 2]),
    "unknown-name": lambda vs, arr, x: x.Foo,
    "private-name": lambda vs, arr, x: x._missing,
    "compare": lambda vs, arr, x: x <= 1,
    "not-equal": lambda vs, arr, x: x != 1,
    "idxarr": lambda vs, arr, x: x._idxarr(),
    "indexed-data": lambda vs, arr, x: x._indexed_data([1.0] * 6, None),
    "repr": lambda vs, arr, x: repr(x),
    "dir": lambda vs, arr, x: dir(x),
    "full-sum": lambda vs, arr, x: x + x,
    "full-difference": lambda vs, arr, x: x - 2 * x,
    "full-scaling": lambda vs, arr, x: -x,
    "full-array-product": lambda vs, arr, x: np.ones((2, 2, 3)) * x,
    "full-refused": lambda vs, arr, x: x + MVar(arr[:, :2]),
}


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_no_reference_leaks(setup, op):
    vs, arr, x = setup
    assert_no_leaks(lambda: op(vs, arr, x), operands=(*vs, arr, x, x._cmodel))


def test_element_index_walk_releases_cell_types_and_descriptors(setup):
    vs, arr, x = setup

    class Cell:
        _cmodel = None
        _colno = property(lambda self: 3)

    cells = np.empty(4, dtype=object)
    cells[:] = [Cell(), vs[0], Cell(), vs[1]]
    y = MVar(cells)
    descriptor = Cell.__dict__["_colno"]

    def counts_of_cell_type():
        gc.collect()
        return sys.getrefcount(Cell), sys.getrefcount(descriptor)

    y._idxarr()
    before = counts_of_cell_type()
    for _ in range(200):
        y._idxarr()
    assert counts_of_cell_type() == before
