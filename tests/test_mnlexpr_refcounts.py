"""Repeated MNLExpr operations, their failures included, leave the reference
counts of the operands, their cells and trees, and the number of live
objects unchanged (a refused operation's error is dropped by the check)."""

import numpy as np
import pytest
import scipy.sparse as sp

from arith_world import World
from leakcheck import assert_no_leaks
from nltrees import make_mnlexpr, make_mquadexpr
from tarnexpy._arrayexpr import MNLExpr


@pytest.fixture(scope="module")
def setup():
    w = World()
    f, _ = make_mnlexpr(w, (2, 3))
    x, _ = w.mvar((2, 3))
    e, _ = w.compact((3,))
    q, _ = make_mquadexpr(w, (3,))
    A = np.arange(6.0).reshape(3, 2)
    S = sp.csr_matrix(A)
    objects = [f._nlearr, *f._nlearr.flat, *(c._root for c in f._nlearr.flat), x._vararr,
               *w.vars, A, S, S.data]
    yield (f, x, e, q, A, S, w.vars[0]), objects
    w.dispose()


def fresh(f):
    """A copy of f with cells of its own, for operations that change cells."""
    return f[[0, 1]]


OPERATIONS = {
    "convert": lambda f, x, e, q, A, S, v: [MNLExpr._coerce_to_exprtree_array(o)
                                            for o in (f, x, e, q, A)],
    "from": lambda f, x, e, q, A, S, v: (MNLExpr._from_mvar(x), MNLExpr._from_ndarray(A),
                                         MNLExpr._from_mlinexpr(e), MNLExpr._from_mquadexpr(q)),
    "binary": lambda f, x, e, q, A, S, v: (f + 1, 2 - f, f * x, e / f, f ** v, 2 ** f, -f,
                                           f ** 2, f ** np.array([2.0]), q * f[0]),
    "in-place": lambda f, x, e, q, A, S, v: (fresh(f).__iadd__(f[0]), fresh(f).__ipow__(2),
                                             fresh(f).__itruediv__(v)),
    "matmul": lambda f, x, e, q, A, S, v: (f @ A, A.T @ f, f @ S, S.T @ f, f[0] @ f[1]),
    "index": lambda f, x, e, q, A, S, v: (f[0, 1], f[:, 1], f[[0, 1]], f[:, [0, 2]]),
    "assign": lambda f, x, e, q, A, S, v: fresh(f).__setitem__((slice(None), 0), x[0, 0]),
    "sum": lambda f, x, e, q, A, S, v: (f.sum(), f.sum(0), f.sum(1)),
    "text": lambda f, x, e, q, A, S, v: (repr(f), f[0, 0].item()),
    "constraint": lambda f, x, e, q, A, S, v: f == x,
    "refused": lambda f, x, e, q, A, S, v: f + np.ones(4),
    "refused-in-place": lambda f, x, e, q, A, S, v: fresh(f).__iadd__(np.ones((3, 3))),
    "refused-assign": lambda f, x, e, q, A, S, v: fresh(f).__setitem__(0, [1]),
    "refused-compare": lambda f, x, e, q, A, S, v: f <= 1,
    "refused-sum": lambda f, x, e, q, A, S, v: f.sum(7),
    "refused-matmul": lambda f, x, e, q, A, S, v: f @ S.T,
    "declined": lambda f, x, e, q, A, S, v: (f.__add__([1]), f.__matmul__(3)),
}


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_no_reference_leaks(setup, op):
    args, objects = setup
    assert_no_leaks(lambda: op(*args), operands=objects, times=400)
