"""MQuadExpr: the quad parts of the compact form, appended, merged into one
block-diagonal part, handed out, copied and expanded into a QuadExpr."""

import numpy as np
import pytest
import scipy.sparse as sp

from quadforms import quad_coeffs
from scipy_features import set_coo_index
from tarnexpy._arrayexpr import MLinExpr, MQuadExpr, MVar
from tarnexpy._nucleus import QuadExpr


def coo(dense, index_dtype=None):
    m = sp.coo_matrix(np.asarray(dense, dtype=float))
    if index_dtype is not None:
        set_coo_index(m, row=m.row.astype(index_dtype), col=m.col.astype(index_dtype))
    return m


def compact(*parts, shape=()):
    return MQuadExpr(quadparts=list(parts), ndle=MLinExpr.zeros(shape))


def terms(qe):
    """(coefficient, column of the first variable, column of the second)."""
    return [(c, v1._colno, v2._colno) for c, v1, v2 in zip(qe.coeffs, qe.vars1, qe.vars2)]


@pytest.fixture
def vecs(make_mvar):
    """Three variable vectors over x0..x8 of one model: lengths 2, 3 and 4."""
    allvars = make_mvar((9,))
    a = allvars._vararr
    return MVar(a[:2].copy()), MVar(a[2:5].copy()), MVar(a[5:].copy())


# ---- appending -----------------------------------------------------------------------


@pytest.mark.parametrize("make_Q", [
    lambda d: d.astype(np.int64),
    lambda d: sp.csr_matrix(d),
    lambda d: sp.csc_matrix(d),
    lambda d: sp.coo_array(d),
    lambda d: sp.csr_matrix(d.astype(np.float32)),
    lambda d: sp.lil_matrix(d),
], ids=["dense-int", "csr", "csc", "coo-array", "csr-float32", "lil"])
def test_added_parts_become_float64_coo_of_the_same_value(vecs, make_Q):
    x, y, _ = vecs
    dense = np.array([[1, 0, 2], [0, 3, 0]])
    q = compact()
    assert q._add_quadpart(x, make_Q(dense), y) is None
    (px, Q, py), = q._quadparts
    assert px is x and py is y
    assert type(Q) is sp.coo_matrix and Q.data.dtype == np.float64
    assert np.array_equal(Q.toarray(), dense) and Q.nnz == 3


def test_a_part_holds_arrays_of_its_own_and_csr_keeps_stored_entries(vecs):
    x, y, _ = vecs
    Q = coo([[1, 0, 2], [0, 3, 0]])
    q = compact()
    q._add_quadpart(x, Q, y)
    part = q._quadparts[0][1]
    assert not any(np.shares_memory(p, a) for p in (part.data, part.row, part.col)
                   for a in (Q.data, Q.row, Q.col))
    Q.data[:] = 7.0
    assert np.array_equal(q._quadparts[0][1].data, [1.0, 2.0, 3.0])
    # An explicit zero and a duplicate survive the conversion, in stored order.
    csr = sp.csr_matrix((np.array([0.0, 1.0, 2.0]), np.array([2, 2, 0]), np.array([0, 2, 3])),
                        shape=(2, 3))
    q._add_quadpart(x, csr, y)
    stored = q._quadparts[1][1]
    assert list(zip(stored.row, stored.col, stored.data)) == [(0, 2, 0.0), (0, 2, 1.0),
                                                             (1, 0, 2.0)]


@pytest.mark.parametrize("case", ["x-2d", "Q-1d", "rows", "columns", "no-elements"])
def test_add_quadpart_checks_before_appending(vecs, case):
    x, y, _ = vecs
    Q = np.ones((2, 3))
    q = compact(shape=(0,) if case == "no-elements" else ())
    args = {
        "x-2d": (MVar(x._vararr.reshape(2, 1)), Q, y),
        "Q-1d": (x, np.ones(3), y),
        "rows": (x, np.ones((3, 3)), y),
        "columns": (x, np.ones((2, 1)), y),
        "no-elements": (x, Q, y),
    }[case]
    with pytest.raises(AssertionError) as info:
        q._add_quadpart(*args)
    assert info.value.args == () and q._quadparts == []


# ---- merging and handing out -------------------------------------------------------


def test_one_or_no_part_is_left_as_it_is(vecs):
    x, y, _ = vecs
    for q in (compact(), compact((x, coo(np.ones((2, 3))), y))):
        parts = q._quadparts
        before = list(parts)
        q._concat_quadparts()
        assert q._quadparts is parts and parts == before


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_parts_merge_into_one_block_diagonal_part(vecs, model, index_dtype):
    x, y, z = vecs
    Q1 = coo([[1, 2, 0], [0, 0, 3]], index_dtype)
    Q2 = coo([[4, 0, 0, 5], [0, 6, 0, 0], [0, 0, 7, 0]], index_dtype)
    parts = [(x, Q1, y), (y, Q2, z)]
    q = compact(*parts)
    before = quad_coeffs(q, 9)
    q._concat_quadparts()
    assert parts[0][1] is Q1 and len(parts) == 2  # the old list is rebound, not emptied
    (mx, MQ, my), = q._quadparts
    assert list(mx._vararr) == list(x._vararr) + list(y._vararr)
    assert list(my._vararr) == list(y._vararr) + list(z._vararr)
    assert type(MQ) is sp.coo_matrix and MQ.shape == (5, 7)
    assert np.array_equal(MQ.toarray(), sp.block_diag([Q1, Q2]).toarray())
    assert np.array_equal(quad_coeffs(q, 9), before)


def test_merging_keeps_repeated_variables_apart(make_mvar):
    v = make_mvar((1,))
    q = compact((v, coo([[1.0]]), v), (MVar(v._vararr.copy()), coo([[2.0]]), v))
    qe = q._extract_quadexpr()
    (mx, MQ, my), = q._quadparts
    assert list(mx._vararr) == list(my._vararr) == [v._vararr[0]] * 2
    assert np.array_equal(MQ.toarray(), np.diag([1.0, 2.0]))
    assert terms(qe) == [(1.0, 0, 0), (2.0, 0, 0)]


def test_extract_xQy_hands_out_the_stored_part(vecs):
    x, y, z = vecs
    assert compact()._extract_xQy() == (None, None, None)
    q = compact((x, coo(np.ones((2, 3))), y), (y, coo(np.ones((3, 4))), z))
    part = q._extract_xQy()
    assert part is q._quadparts[0] and len(q._quadparts) == 1
    assert q._extract_xQy() is part


def test_copied_parts_share_variables_and_own_their_matrix(vecs, model):
    x, y, z = vecs
    assert compact()._copy_quadparts() == []
    q = compact((x, coo(np.ones((2, 3))), y), (y, coo(np.ones((3, 4))), z))
    copies = q._copy_quadparts()
    (cx, cQ, cy), = copies
    (x0, Q0, y0), = q._quadparts
    assert cx is not x0 and cx._vararr is x0._vararr and cy._vararr is y0._vararr
    assert cQ is not Q0 and not np.shares_memory(cQ.data, Q0.data)
    before = quad_coeffs(q, 9)
    cQ.data *= 3.0
    assert np.array_equal(quad_coeffs(q, 9), before)


# ---- expansion ------------------------------------------------------------------------


def test_expansion_of_no_part_is_an_empty_quadexpr():
    qe = compact()._extract_quadexpr()
    assert type(qe) is QuadExpr and qe.size() == 0 and qe.getLinExpr().size() == 0


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_expansion_has_one_term_per_stored_entry_in_stored_order(vecs, index_dtype):
    x, y, _ = vecs
    Q = sp.coo_matrix((np.array([2.5, 0.0, -1.0, 2.5]),
                       (np.array([1, 0, 0, 1]), np.array([2, 1, 0, 2]))), shape=(2, 3))
    set_coo_index(Q, row=Q.row.astype(index_dtype), col=Q.col.astype(index_dtype))
    qe = compact((x, Q, y))._extract_quadexpr()
    assert terms(qe) == [(2.5, 1, 4), (0.0, 0, 3), (-1.0, 0, 2), (2.5, 1, 4)]
    assert all(type(c) is float for c in qe.coeffs)
    assert qe.getLinExpr().size() == 0 and qe.getLinExpr().getConstant() == 0.0


@pytest.mark.parametrize("fault, error", [
    ("row-outside", ValueError), ("short-x", IndexError),
])
def test_expansion_validates_the_part_before_building(vecs, fault, error):
    x, y, _ = vecs
    if fault == "row-outside":
        Q = coo(np.ones((2, 3)))
        set_coo_index(Q, row=np.array([0, 5, 1, 0, 1, 1], dtype=np.int32))
        q = compact()
        q._quadparts.append((x, Q, y))
    else:
        q = compact()
        q._quadparts.append((MVar(x._vararr[:1].copy()), coo(np.ones((2, 3))), y))
    with pytest.raises(error):
        q._extract_quadexpr()
