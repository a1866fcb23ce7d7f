"""Repeated MLinExpr operations, their failures included, leave the
reference counts of the variables, the cells and the arrays they read
unchanged."""

import numpy as np
import pytest
import scipy.sparse as sp

from leakcheck import assert_no_leaks
from tarnexpy._arrayexpr import MLinExpr, MVar
from tarnexpy._nucleus import LinExpr


@pytest.fixture(scope="module")
def setup(six_solved_vars):
    vs, arr = six_solved_vars
    x = MVar(arr)
    A = sp.csr_matrix(np.arange(36.0).reshape(6, 6) % 5)
    b = np.ones(6)
    compact = MLinExpr._from_compact_affine_expr(A=A, x_right=x)
    full = MLinExpr._from_mvar(MVar(arr.reshape(2, 3)))
    le = LinExpr(2.0, vs[0])
    return vs, [arr, A, b, le, compact._const], (x, A, b, le, compact, full)


def two_parts(x, A):
    e = MLinExpr._from_compact_affine_expr(A=A, x_right=x)
    e._add_matmul_part(A, x)
    return e


OPERATIONS = {
    "compact-ctor": lambda x, A, b, le, c, f: MLinExpr(matmulparts=[(A, x)], b=b),
    "ctor-refused": lambda x, A, b, le, c, f: MLinExpr(matmulparts=[(A, x, 1)], b=b),
    "zeros": lambda x, A, b, le, c, f: (MLinExpr.zeros(4), MLinExpr.zeros((2, 2))),
    "from-mvar": lambda x, A, b, le, c, f: (MLinExpr._from_mvar(x),
                                            MLinExpr._from_mvar(x, True)),
    "from-scalars": lambda x, A, b, le, c, f: (
        MLinExpr._from_var(le.vars[0]), MLinExpr._from_linexpr(le),
        MLinExpr._from_linexprs([le, le.vars[0], MLinExpr._from_var(le.vars[0])])),
    "affine": lambda x, A, b, le, c, f: MLinExpr._from_compact_affine_expr(A=A, x_right=x, b=b),
    "affine-left": lambda x, A, b, le, c, f: MLinExpr._from_compact_affine_expr(x_left=x, A=A),
    "affine-refused": lambda x, A, b, le, c, f: MLinExpr._from_compact_affine_expr(
        A=A, x_right=x, b=np.ones(7)),
    "merge": lambda x, A, b, le, c, f: two_parts(x, A)._concat_matmulparts(),
    "to-full": lambda x, A, b, le, c, f: c._to_full(),
    "copies": lambda x, A, b, le, c, f: (c.copy(), f.copy()),
    "values": lambda x, A, b, le, c, f: (c.getValue(), f.getValue(), c.getConstant(),
                                         f.getConstant()),
    "item-refused": lambda x, A, b, le, c, f: c.item(),
    "repr": lambda x, A, b, le, c, f: (repr(c), repr(f)),
    "upkeep": lambda x, A, b, le, c, f: (f.copy()._normalize(), f.copy().clear(),
                                         c.copy().clear()),
}


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_no_reference_leaks(setup, op):
    vs, objects, args = setup
    assert_no_leaks(lambda: op(*args), operands=(*vs, *objects))
