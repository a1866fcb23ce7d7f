"""MLinExpr.sum: sums over every axis against NumPy's sums of the dense
coefficient arrays, term order against numpy.nditer's visiting order, and
the refusal of a bad axis."""

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
from leakcheck import assert_no_leaks
from nditer_order import visiting_order
from tarnexpy._arrayexpr import MLinExpr, MVar
from tarnexpy._nucleus import LinExpr


@pytest.fixture
def make_expr(make_mvar):
    """make_expr(shape, form="full"): an expression whose element k (C order)
    is (k + 1) x_k - y_(k mod 2) + k / 4 over new variables x of that shape
    and y of two, so that terms of one variable meet in sums."""

    def make(shape, form="full"):
        x = make_mvar(shape)
        y = make_mvar((2,))
        n = x._vararr.size
        k = np.arange(n, dtype=float)
        if form == "compact" and n == 0:
            return MLinExpr.zeros(shape)
        if form == "compact":
            A = sp.hstack([sp.diags(k + 1.0), sp.csr_matrix(
                (-np.ones(n), (np.arange(n), np.arange(n) % 2)), shape=(n, 2))], format="csr")
            xy = MVar(np.concatenate([x._vararr.reshape(-1), y._vararr]))
            e = MLinExpr._from_compact_affine_expr(A=A, x_right=xy, b=k / 4)
            e._const = e._const.reshape(shape)
            assert e._is_compact
            return e
        cells = np.empty(n, dtype=object)
        for i, v in enumerate(x._vararr.flat):
            cells[i] = LinExpr(k[i] + 1.0, v)
            cells[i].coeffs += [-1.0]
            cells[i].vars += [y._vararr[i % 2]]
            cells[i].constant = k[i] / 4
        return MLinExpr(cells.reshape(shape))

    return make


def ids(objects):
    return [id(o) for o in objects]


def axes(shape):
    return [None, *range(len(shape))] + ([-1] if shape else [])


def forms(shape):
    return ["full", "compact"] if MLinExpr._allows_compact(shape) else ["full"]


SHAPES = [(), (4,), (1, 4), (2, 3), (2, 3, 4), (0, 3), (2, 0, 3), (3, 1, 2)]
CASES = [(shape, axis, form) for shape in SHAPES for axis in axes(shape) for form in forms(shape)]


@pytest.mark.parametrize("shape, axis, form", CASES, ids=[f"{s}-{a}-{f}" for s, a, f in CASES])
def test_sums_match_numpy(make_expr, dense_value, model, shape, axis, form):
    e = make_expr(shape, form)
    nvars = len(model.variables())
    coeffs, const = dense_value(e, nvars)
    s = e.sum(axis)
    assert type(s) is MLinExpr and not s._is_compact and not e._is_compact
    cell_axes = tuple(range(len(shape))) if axis is None else axis % len(shape)
    assert s.shape == np.sum(np.empty(shape), axis=axis).shape
    got_coeffs, got_const = dense_value(s, nvars)
    assert np.allclose(got_coeffs, coeffs.sum(axis=cell_axes))
    assert np.allclose(got_const, const.sum(axis=cell_axes))
    # Summing changed the form of e, never its value.
    assert all(np.array_equal(a, b) for a, b in zip(dense_value(e, nvars), (coeffs, const)))
    assert e.sum(axis=axis).shape == s.shape  # by keyword too


def nditer_sum(learr, axis):
    """Per result cell, the identities of the variables and coefficients of
    its summands in numpy.nditer's visiting order, and their constants added
    in that order."""
    return [(sum((ids(c.vars) for c in cells), []), sum((ids(c.coeffs) for c in cells), []),
             sum((c.constant for c in cells), 0.0))
            for cells in visiting_order(learr, axis).flat]


ORDERS = {
    "C": lambda a: a,
    "T": lambda a: a.T,
    "reversed": lambda a: a[::-1],
    "reversed-columns": lambda a: a[:, ::-1],
    "3d-transposed": lambda a: a.reshape(2, 3, 2).transpose(1, 0, 2),
    "3d-mixed": lambda a: a.reshape(2, 3, 2)[::-1].transpose(2, 0, 1),
    "strided": lambda a: a.reshape(3, 4)[:, ::2],
}


@pytest.mark.parametrize("axis", [None, 0, 1, -1])
@pytest.mark.parametrize("order", ORDERS.values(), ids=ORDERS.keys())
def test_terms_follow_the_visiting_order_of_nditer(make_expr, order, axis):
    base = make_expr((3, 4))
    e = MLinExpr(order(base._learr.reshape(4, 3)))
    expected = nditer_sum(e._learr, axis)
    s = e.sum(axis)
    got = [(ids(c.vars), ids(c.coeffs), c.constant) for c in s._learr.flat]
    assert got == expected


def test_a_variable_of_several_summands_occurs_that_often(make_expr, make_mvar):
    e = make_expr((2, 2))
    s = e.sum()
    y = e._learr[0, 0].vars[1]
    assert sum(v is y for v in s._learr[()].vars) == 2
    assert len(s._learr[()].vars) == 8


def test_cells_are_flattened_and_the_result_owns_its_lists(make_mvar):
    x = make_mvar((3,))
    cells = np.array([LinExpr(1.0, v) for v in x._vararr], dtype=object)
    cells[1].cont_ref = LinExpr(2.0, x._vararr[0]) + 5.0  # a deferred part
    e = MLinExpr(cells)
    s = e.sum()
    total = s._learr[()]
    assert cells[1].cont_ref is None and ids(cells[1].vars) == ids(x._vararr[[1, 0]])
    assert total.constant == 5.0 and total.coeffs == [1.0, 1.0, 2.0, 1.0]
    assert ids(total.vars) == ids(x._vararr[[0, 1, 0, 2]])
    lists = [total.coeffs, total.vars] + [l for c in cells for l in (c.coeffs, c.vars)]
    assert len(set(ids(lists))) == len(lists)


def test_a_0d_sum_is_a_new_cell_equal_to_the_old(make_expr):
    e = make_expr(())
    cell = e._learr[()]
    s = e.sum()
    new = s._learr[()]
    assert new is not cell and new.coeffs is not cell.coeffs and new.vars is not cell.vars
    assert (new.constant, new.coeffs, ids(new.vars)) == (
        cell.constant, cell.coeffs, ids(cell.vars))


@pytest.mark.parametrize("shape, axis, result", [
    ((0, 3), 0, (3,)), ((0, 3), None, ()), ((0, 3), 1, (0,)), ((0,), None, ())])
def test_empty_expressions_sum_to_zeros(shape, axis, result):
    s = MLinExpr._zeros_full(shape).sum(axis)
    assert s.shape == result
    assert all((c.constant, c.coeffs, c.vars) == (0.0, [], []) for c in s._learr.flat)


@pytest.mark.parametrize("shape, axis", [((2, 3), 2), ((2, 3), -3), ((2, 3), 5), ((), 0),
                                         ((4,), 10**30)])
def test_a_bad_axis_is_refused_after_the_conversion(make_expr, shape, axis):
    e = make_expr(shape, forms(shape)[-1])
    with pytest.raises(tx.TarnexError) as info:
        e.sum(axis=axis)
    assert info.value.args == (-1, f"Invalid axis specifications: {axis}")
    assert isinstance(info.value.__context__, IndexError)
    assert not e._is_compact


@pytest.mark.parametrize("axis, error", [("a", TypeError), ((0, 1), TypeError),
                                         (1.0, TypeError), (True, TypeError)])
def test_other_axis_errors_pass_unchanged(make_expr, axis, error):
    e = make_expr((2, 3))
    with pytest.raises(error):
        e.sum(axis)


def test_cells_that_are_no_expressions_are_refused():
    e = MLinExpr(np.array([LinExpr(), "not an expression"], dtype=object))
    with pytest.raises(TypeError):
        e.sum()


def test_docstring_layout():
    doc = MLinExpr.sum.__doc__
    assert doc.startswith("\n        ROUTINE:\n          sum(axis=None)\n\n        PURPOSE:\n")
    assert ("          axis (int, optional):\n"
            "                Sum along the specified axis.  If set to None, summation takes\n"
            "                place along all axes of this MLinExpr.\n\n") in doc
    assert doc.endswith(
        "          sum_all = expr.sum()  # Sum all elements, result is 0-D\n        ")


def test_no_reference_leaks(make_expr):
    e = make_expr((2, 3))
    objects = [e._learr, *e._learr.flat, *(v for c in e._learr.flat for v in c.vars)]
    assert_no_leaks(lambda: (e.sum(), e.sum(0), e.sum(axis=-1), e.sum(7)), operands=objects,
                    times=500)
