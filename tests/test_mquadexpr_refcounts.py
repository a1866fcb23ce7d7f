"""Repeated MQuadExpr operations, their failures included, leave the
reference counts of the variables, the cells and the arrays they read
unchanged."""

import numpy as np
import pytest
import scipy.sparse as sp

from leakcheck import assert_no_leaks
from tarnexpy._arrayexpr import MLinExpr, MQuadExpr, MVar


@pytest.fixture(scope="module")
def setup(six_solved_vars):
    vs, arr = six_solved_vars
    x = MVar(arr)
    Q = sp.coo_matrix(np.arange(36.0).reshape(6, 6) % 5)
    qe = 2.0 * vs[0] * vs[1] + 3.0 * vs[2] + 1.0
    compact = MQuadExpr(quadparts=[(x, Q, x)], ndle=MLinExpr.zeros(()))
    full = MQuadExpr._from_mvar_times_mvar(MVar(arr.reshape(2, 3)), MVar(arr[:3].copy()))
    objects = [arr, Q, Q.data, Q.row, qe, compact._quadparts, full._qearr, *full._qearr.flat]
    return vs, objects, (x, Q, qe, compact, full)


def two_parts(x, Q):
    q = MQuadExpr(quadparts=[(x, Q, x)], ndle=MLinExpr.zeros(()))
    q._add_quadpart(x, Q, x)
    return q


def bad_axis(q):
    q.copy().sum(5)


OPERATIONS = {
    "compact-ctor": lambda x, Q, qe, c, f: MQuadExpr(quadparts=[(x, Q, x)],
                                                     ndle=MLinExpr.zeros(())),
    "ctor-refused": lambda x, Q, qe, c, f: MQuadExpr(quadparts=[(x, Q.tocsr(), x)],
                                                     ndle=MLinExpr.zeros(())),
    "zeros": lambda x, Q, qe, c, f: (MQuadExpr.zeros(()), MQuadExpr.zeros((2, 2))),
    "products": lambda x, Q, qe, c, f: (MQuadExpr._from_mvar_times_mvar(x, x),
                                        MQuadExpr._from_mvar_times_mvar(MVar(x._vararr[:1]), x,
                                                                        True)),
    "from-quad-expr": lambda x, Q, qe, c, f: MQuadExpr._from_quad_expr(qe),
    "merge": lambda x, Q, qe, c, f: two_parts(x, Q)._extract_xQy(),
    "part-refused": lambda x, Q, qe, c, f: c._add_quadpart(x, Q.tocsr()[:2], x),
    "expand": lambda x, Q, qe, c, f: (c._extract_quadexpr(), c._copy_quadparts()),
    "to-full": lambda x, Q, qe, c, f: (c._to_full(), c.copy()._convert_to_full()),
    "copies": lambda x, Q, qe, c, f: (c.copy(), f.copy()),
    "values": lambda x, Q, qe, c, f: (c.getValue(), f.getValue(), f._getConstant()),
    "items": lambda x, Q, qe, c, f: (c.item(), f.item()),
    "repr": lambda x, Q, qe, c, f: (repr(c), repr(f)),
    "upkeep": lambda x, Q, qe, c, f: (f.copy()._normalize(), f.copy()._flatten(),
                                      f.copy().clear(), c.copy().clear()),
    "sum-refused": lambda x, Q, qe, c, f: bad_axis(f),
    "sums": lambda x, Q, qe, c, f: (c + 1.0, f + f, f + c, c + c, 2.0 - f, f - x[:3], c + qe),
    "scalings": lambda x, Q, qe, c, f: (c * 2.0, f * np.arange(3.0), f / 2.0, -c, +f,
                                        c * np.array([2.0])),
    "in-place": lambda x, Q, qe, c, f: (f.copy().__imul__(np.ones(3)), c.copy().__imul__(3),
                                        f.copy().__iadd__(f[0]), f.copy().__itruediv__(2)),
    "matmul": lambda x, Q, qe, c, f: (f @ np.ones((3, 2)), np.ones((1, 2)) @ f,
                                      f @ sp.csr_matrix(np.eye(3)), c @ np.ones((1, 1))),
    "quadfun": lambda x, Q, qe, c, f: (MQuadExpr._from_quadfun(x, Q, x, c=np.ones(6), z=x),
                                       MQuadExpr._from_quadfun(MVar(x._vararr.reshape(2, 3)),
                                                               Q.tocsr()[:3, :3],
                                                               MVar(x._vararr.reshape(3, 2)))),
    "index": lambda x, Q, qe, c, f: (f[0], f[:, [0, 2]], c.copy()[()], assign(f.copy(), qe)),
    "refused": lambda x, Q, qe, c, f: refused(f.copy()),
    "compare": lambda x, Q, qe, c, f: (c <= 1.0, f == f),
}


def assign(q, qe):
    q[0] = qe
    q[1, 1:] = 2.0
    q[:, 0] = q[:, 2]


def refused(q):
    try:
        q[0] = {}
    except ValueError:
        pass
    try:
        q *= np.ones((4, 3))
    except ValueError:
        pass

NEEDS_LINEAR_IADD = {
    "from-mlinexpr": lambda x, Q, qe, c, f: MQuadExpr._from_mlinexpr(MLinExpr._from_mvar(x)),
    "iadd": lambda x, Q, qe, c, f: (c.copy().__iadd__(c), f.copy().__iadd__(f),
                                    c.copy().__iadd__(qe), f.copy().__iadd__(2.0)),
}


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_no_reference_leaks(setup, op):
    vs, objects, args = setup
    assert_no_leaks(lambda: op(*args), operands=(*vs, *objects))


@pytest.mark.parametrize("op", NEEDS_LINEAR_IADD.values(), ids=NEEDS_LINEAR_IADD.keys())
def test_no_reference_leaks_through_the_linear_part(setup, op):
    vs, objects, args = setup
    assert_no_leaks(lambda: op(*args), operands=(*vs, *objects))


def test_sums_leak_nothing(setup):
    vs, objects, (x, Q, qe, c, f) = setup
    assert_no_leaks(lambda: (f.copy().sum(), f.copy().sum(0)), operands=(*vs, *objects))
