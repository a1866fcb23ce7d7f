"""MVar sums: full-form results whose cells list their variables in the
order NumPy's reducing iterator visits them, and refused axes."""

import numpy as np
import pytest

import tarnexpy as tx
from nditer_order import visiting_order
from tarnexpy._arrayexpr import MLinExpr, MVar
from tarnexpy._nucleus import LinExpr


@pytest.fixture
def x234(make_mvar):
    return make_mvar((2, 3, 4))


def terms(cell):
    assert cell.cont_ref is None and cell.constant == 0.0
    assert cell.coeffs == [1.0] * len(cell.vars)
    return list(cell.vars)


@pytest.mark.parametrize("view", [
    lambda a: a, lambda a: a.transpose(2, 0, 1), lambda a: a[::-1, :, ::-2],
    lambda a: a[:, 1], lambda a: a[1, 2, 3, ...], lambda a: a[:0],
], ids=["plain", "transposed", "negative-strides", "slice", "0-d", "empty"])
@pytest.mark.parametrize("axis", [None, 0, 1, 2, -1])
def test_terms_follow_the_visiting_order(x234, view, axis):
    vararr = view(x234._vararr)
    if axis is not None and not -vararr.ndim <= axis < vararr.ndim:
        with pytest.raises(tx.TarnexError):
            MVar(vararr).sum(axis=axis)
        return
    got = MVar(vararr).sum(axis)
    expected = visiting_order(vararr, axis)
    assert type(got) is MLinExpr and not got._is_compact
    assert got.shape == expected.shape
    for pos in np.ndindex(*expected.shape):
        assert terms(got._learr[pos]) == expected[pos]


def test_sum_of_2x3_by_axis(make_mvar):
    x = make_mvar((2, 3))
    cells = x._vararr
    assert [terms(c) for c in x.sum(axis=0)._learr] == [list(cells[:, j]) for j in range(3)]
    assert [terms(c) for c in x.sum(axis=1)._learr] == [list(cells[i]) for i in range(2)]
    assert terms(x.sum()._learr[()]) == list(cells.flat)


def test_repeated_variables_and_empty_handles(make_mvar):
    x = make_mvar((2,))
    twice = MVar(x._vararr[[0, 0]])
    assert terms(twice.sum()._learr[()]) == [x._vararr[0]] * 2
    empty = MVar(np.empty((0, 3), dtype=object))
    assert [terms(c) for c in empty.sum(axis=0)._learr] == [[], [], []]
    assert empty.sum(axis=1).shape == (0,)
    assert terms(empty.sum()._learr[()]) == []


@pytest.mark.parametrize("axis", [5, -3])
def test_refused_axes(make_mvar, axis):
    x = make_mvar((2, 3))
    with pytest.raises(tx.TarnexError) as info:
        x.sum(axis=axis)
    assert info.value.args == (-1, f"Invalid axis specifications: {axis}")
    assert isinstance(info.value.__context__, IndexError)


def test_sum_keeps_the_handle_and_counts_no_references(make_mvar):
    from leakcheck import assert_no_leaks

    x = make_mvar((3, 4))
    before = list(x._vararr.flat)
    assert_no_leaks(lambda: x.sum(axis=0), operands=(x, x._vararr, *before))
    assert list(x._vararr.flat) == before


# ---- result cells from a replaced MLinExpr._zeros_full ---------------------------------


def one_cell_everywhere(shape, model, v):
    cell = LinExpr()
    arr = np.empty(shape, dtype=object)
    for pos in np.ndindex(*shape):
        arr[pos] = cell
    return arr


def prefilled(shape, model, v):
    arr = np.empty(shape, dtype=object)
    for pos in np.ndindex(*shape):
        arr[pos] = LinExpr(2.0, v) + 1.5
    return arr


def too_few(shape, model, v):
    return np.array([LinExpr()], dtype=object)


@pytest.mark.parametrize("summands", [lambda x: x, lambda x: MLinExpr._from_mvar(x, force_full=True)],
                         ids=["MVar", "MLinExpr"])
def test_result_cells_of_a_replaced_factory(make_mvar, model, monkeypatch, summands):
    """Cells the factory gives at several positions, with terms of their own,
    or too few for the result: each is written once it is whole, its own
    terms first, and a cell at several positions keeps the last position's
    lists."""
    x = make_mvar((3, 4))
    v = model.addVar()
    model.update()
    cells = x._vararr
    made = {}

    def factory(maker):
        def zeros_full(cls, shape):
            made["cells"] = maker(shape, model, v)
            return MLinExpr(made["cells"])
        return classmethod(zeros_full)

    monkeypatch.setattr(MLinExpr, "_zeros_full", factory(one_cell_everywhere))
    got = summands(x).sum(axis=0)
    assert all(c is made["cells"][0] for c in got._learr)
    assert terms(made["cells"][0]) == list(cells[:, 3])

    monkeypatch.setattr(MLinExpr, "_zeros_full", factory(prefilled))
    got = summands(x).sum(axis=1)
    for i, cell in enumerate(got._learr):
        assert cell.constant == 1.5 and cell.coeffs == [2.0] + [1.0] * 4
        assert list(cell.vars) == [v, *cells[i]]

    monkeypatch.setattr(MLinExpr, "_zeros_full", factory(too_few))
    with pytest.raises(AssertionError):
        summands(x).sum(axis=0)
