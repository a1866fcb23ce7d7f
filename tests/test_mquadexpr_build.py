"""MQuadExpr: the factories (products of two variable arrays, a single
QuadExpr, a linear array), conversion to the full form, and copies."""

import numpy as np
import pytest
import scipy.sparse as sp

from quadforms import expected_value, quad_coeffs
from tarnexpy._arrayexpr import MLinExpr, MQuadExpr, MVar
from tarnexpy._nucleus import LinExpr, QuadExpr


@pytest.fixture
def solve(model):
    """solve(): a random solution for every variable of the model, set and
    returned."""
    rng = np.random.default_rng(5)

    def set_solution():
        values = rng.standard_normal(len(model.variables()))
        model._setsolution("X", values)
        return values

    return set_solution


def coo(dense):
    return sp.coo_matrix(np.asarray(dense, dtype=float))


def product_coeffs(left, right, nvars):
    """The coefficients of left * right element-wise, as quad_coeffs gives them."""
    shape = np.broadcast_shapes(left.shape, right.shape)
    i = np.broadcast_to(left._idxarr(), shape).ravel()
    j = np.broadcast_to(right._idxarr(), shape).ravel()
    coeffs = np.zeros((i.size, nvars, nvars))
    coeffs[np.arange(i.size), i, j] = 1.0
    return coeffs.reshape(shape + (nvars, nvars))


# ---- products of two variable arrays ---------------------------------------------------


@pytest.mark.parametrize("left, right, shape, compact", [
    ((), (), (), True),
    ((1, 1), (), (1, 1), True),
    ((1,), (1,), (1,), True),
    ((0,), (1,), (0,), True),
    ((3,), (3,), (3,), False),
    ((3, 1), (1, 4), (3, 4), False),
    ((2, 3), (3,), (2, 3), False),
    ((2, 0), (1,), (2, 0), False),
])
def test_product_of_variable_arrays(make_mvar, model, left, right, shape, compact):
    x, y = make_mvar(left), make_mvar(right)
    nvars = len(model.variables())
    q = MQuadExpr._from_mvar_times_mvar(x, y)
    assert type(q) is MQuadExpr and q.shape == shape and q._is_compact is compact
    assert q._ndle.shape == shape and not q._ndle.getConstant().any()
    assert np.array_equal(quad_coeffs(q, nvars), product_coeffs(x, y, nvars))
    if compact and q.size:
        (px, Q, py), = q._quadparts
        assert px.shape == py.shape == (1,) and Q.shape == (1, 1)
        assert (Q.data.tolist(), Q.row.tolist(), Q.col.tolist()) == ([1.0], [0], [0])
        assert np.shares_memory(px._vararr, x._vararr)
    elif compact:
        assert q._quadparts == []
    else:
        assert all(c.size() == 1 and c.coeffs == [1.0] for c in q._qearr.flat)
        assert len({id(c) for c in q._qearr.flat}) == q.size


def test_full_product_terms_pair_the_broadcast_variables(make_mvar):
    x, y = make_mvar((3, 1)), make_mvar((1, 4))
    q = MQuadExpr._from_mvar_times_mvar(x, y)
    cell = q._qearr[2, 1]
    assert cell.vars1[0] is x._vararr[2, 0] and cell.vars2[0] is y._vararr[0, 1]


@pytest.mark.parametrize("how", ["force_full", "switch"])
def test_product_can_be_made_full(make_mvar, set_keep_compact, how):
    x = make_mvar(())
    if how == "switch":
        set_keep_compact(MQuadExpr, 0)
        q = MQuadExpr._from_mvar_times_mvar(x, x)
    else:
        q = MQuadExpr._from_mvar_times_mvar(x, x, force_full=True)
    assert not q._is_compact and q._qearr.shape == ()
    cell = q._qearr[()]
    assert cell.coeffs == [1.0] and cell.vars1[0] is cell.vars2[0] is x._vararr[()]


def test_product_of_shapes_that_do_not_broadcast_is_refused(make_mvar):
    with pytest.raises(ValueError):
        MQuadExpr._from_mvar_times_mvar(make_mvar((2,)), make_mvar((3,)))


# ---- a single QuadExpr -----------------------------------------------------------------


def test_from_quad_expr_splits_a_copy_into_its_two_halves(make_mvar, solve):
    v = make_mvar((3,))._vararr
    qe = 2.0 * v[0] * v[1] + 3.0 * v[2] + 1.5
    text = str(qe)
    q = MQuadExpr._from_quad_expr(qe)
    assert not q._is_compact and q.shape == () and q._ndle.shape == ()
    cell, linear = q._qearr[()], q._ndle._learr[()]
    assert type(cell) is QuadExpr and cell is not qe and linear is not qe.getLinExpr()
    assert cell.coeffs == [2.0] and cell.getLinExpr().size() == 0
    assert cell.getLinExpr().getConstant() == 0.0
    assert (linear.coeffs, linear.getConstant()) == ([3.0], 1.5)
    solution = solve()
    assert np.isclose(expected_value(q, solution), qe.getValue())
    cell.add(qe)
    linear.constant = 4.0
    assert str(qe) == text


def test_from_quad_expr_of_a_linear_quadexpr_has_an_empty_cell(make_mvar):
    v = make_mvar((1,))._vararr
    q = MQuadExpr._from_quad_expr(QuadExpr(2.0 * v[0] + 1.0))
    assert q._qearr[()].size() == 0 and q._ndle._learr[()].getConstant() == 1.0


@pytest.mark.parametrize("arg, error, text", [
    (LinExpr(), AttributeError, None),
    (type("Odd", (), {"getLinExpr": lambda self: 1.0})(), Exception, "Wrong type"),
])
def test_from_quad_expr_refuses_other_arguments(arg, error, text):
    with pytest.raises(error) as info:
        MQuadExpr._from_quad_expr(arg)
    if text:
        assert type(info.value) is Exception and str(info.value) == text


# ---- a linear array ----------------------------------------------------------------------


@pytest.mark.parametrize("shape, force_full, compact", [
    ((1, 1), False, True), ((1, 1), True, False), ((3,), False, False), ((), False, True),
])
def test_from_mlinexpr(make_mvar, solve, shape, force_full, compact):
    e = MLinExpr._from_mvar(make_mvar(shape))
    q = MQuadExpr._from_mlinexpr(e, force_full=force_full)
    assert q.shape == shape and q._is_compact is compact
    if compact:
        assert q._quadparts == []
    else:
        assert all(c.size() == 0 for c in q._qearr.flat)
        assert len({id(c) for c in q._qearr.flat}) == q.size
    solve()
    e_value = e.getValue()
    assert np.allclose(q.getValue(), e_value)
    q += 1.0
    assert np.array_equal(e.getValue(), e_value)


# ---- conversion to the full form -------------------------------------------------------


def two_part_compact(make_mvar, shape=()):
    x, y = make_mvar((2,)), make_mvar((3,))
    q = MQuadExpr(quadparts=[], ndle=MLinExpr._from_mvar(make_mvar(shape)))
    q._add_quadpart(x, coo([[1, 0, 2], [0, 3, 0]]), y)
    q._add_quadpart(y, coo(np.eye(3)), y)
    return q


@pytest.mark.parametrize("shape", [(), (1,), (1, 1)])
def test_to_full_gives_a_new_full_expression_of_the_same_value(make_mvar, solve, shape):
    q = two_part_compact(make_mvar, shape)
    ndle = q._ndle
    solution = solve()
    value = expected_value(q, solution)
    full = q._to_full()
    assert not full._is_compact and full._qearr.shape == shape
    assert full._ndle is not ndle and full._ndle._is_compact == ndle._is_compact
    assert np.allclose(expected_value(full, solution), value)
    assert q._is_compact and len(q._quadparts) == 1 and q._ndle is ndle
    assert np.allclose(expected_value(q, solution), value)


@pytest.mark.parametrize("shape", [(), (0,), (1, 0)])
def test_to_full_without_parts(shape):
    full = MQuadExpr.zeros(shape)._to_full()
    assert full._qearr.shape == shape
    assert all(type(c) is QuadExpr and c.size() == 0 for c in full._qearr.flat)


def test_convert_to_full_switches_the_object_itself(make_mvar, solve):
    q = two_part_compact(make_mvar)
    old_ndle = q._ndle
    solution = solve()
    value = expected_value(q, solution)
    assert q._convert_to_full() is None
    assert not q._is_compact and q._quadparts is None and q._qearr.shape == q._ndle.shape
    assert q._ndle is not old_ndle and q._ndle._is_compact
    assert np.allclose(expected_value(q, solution), value)
    qearr, ndle = q._qearr, q._ndle
    assert q._convert_to_full() is None
    assert q._qearr is qearr and q._ndle is ndle


def test_failed_conversion_leaves_the_object_compact(make_mvar):
    x = make_mvar((2,))
    q = MQuadExpr.zeros(())
    q._quadparts.append((MVar(x._vararr[:1].copy()), coo(np.ones((2, 2))), x))
    with pytest.raises(IndexError):
        q._convert_to_full()
    assert q._is_compact and q._qearr is None


# ---- copies --------------------------------------------------------------------------------


def test_copy_of_a_full_expression_owns_new_cells(make_mvar, solve):
    x = make_mvar((3,))
    q = MQuadExpr._from_mvar_times_mvar(x, x)
    cells = list(q._qearr.flat)
    c = q.copy()
    assert not c._is_compact and c._ndle is not q._ndle
    assert not {id(a) for a in c._qearr.flat} & {id(a) for a in cells}
    solution = solve()
    assert np.allclose(expected_value(c, solution), expected_value(q, solution))
    c._qearr[0].add(c._qearr[1])
    assert [cell.size() for cell in q._qearr.flat] == [1, 1, 1]
    assert list(q._qearr.flat) == cells


def test_copy_of_a_compact_expression_stays_compact(make_mvar, solve, set_keep_compact):
    q = two_part_compact(make_mvar)
    set_keep_compact(MQuadExpr, 0)
    c = q.copy()
    assert c._is_compact and len(c._quadparts) == 1 and len(q._quadparts) == 1
    (cx, cQ, cy), (x, Q, y) = c._quadparts[0], q._quadparts[0]
    assert cx._vararr is x._vararr and cQ is not Q and c._ndle is not q._ndle
    solution = solve()
    assert np.allclose(expected_value(c, solution), expected_value(q, solution))


def test_copy_full_of_empty_and_of_a_view(make_mvar):
    assert MQuadExpr._zeros_full((0, 3))._copy_full()._qearr.shape == (0, 3)
    parent = MQuadExpr._from_mvar_times_mvar(make_mvar((4,)), make_mvar((4,)))
    view = MQuadExpr(qearr=parent._qearr[1:3], ndle=MLinExpr.zeros(2))
    c = view._copy_full()
    assert c._qearr.base is None and c._qearr.shape == (2,)
    assert not {id(a) for a in c._qearr.flat} & {id(a) for a in parent._qearr.flat}


def test_copy_full_refuses_a_cell_that_is_no_quadexpr():
    q = MQuadExpr._zeros_full(2)
    q._qearr[1] = LinExpr()
    with pytest.raises(TypeError):
        q.copy()
