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


def cells_shared_by(key):
    """A replaced factory's cells: one per distinct key(position), each with a
    term 2.0 * v and a constant 1.5 of its own."""
    def make(shape, v):
        cells, arr = {}, np.empty(shape, dtype=object)
        for pos in np.ndindex(*shape):
            if key(pos) not in cells:
                cells[key(pos)] = LinExpr(2.0, v) + 1.5
            arr[pos] = cells[key(pos)]
        return arr
    return make


SHARINGS = {"distinct": lambda pos: pos, "one cell": lambda pos: 0,
            "alternating": lambda pos: sum(pos) % 2}

SUMMANDS = {  # (summands of x, the constant of each)
    "MVar": lambda x: (x, 0.0),
    "MLinExpr": lambda x: (MLinExpr._from_mvar(x, force_full=True) + 0.25, 0.25),
}


@pytest.fixture
def replaced_factory(model, monkeypatch):
    """(install, made, v): install(make) puts make(shape, v) in place of
    MLinExpr._zeros_full, `made` collects the arrays it returns, and v is the
    variable of the cells' own terms."""
    v = model.addVar()
    made = []

    def install(make):
        def zeros_full(cls, shape):
            made.append(make(shape, v))
            return MLinExpr(made[-1])
        monkeypatch.setattr(MLinExpr, "_zeros_full", classmethod(zeros_full))
    return install, made, v


@pytest.mark.parametrize("sharing", SHARINGS.values(), ids=SHARINGS)
@pytest.mark.parametrize("axis", [0, 1, None])
@pytest.mark.parametrize("summands", SUMMANDS.values(), ids=SUMMANDS)
def test_result_cells_of_a_replaced_factory_gather_all_their_positions(
        make_mvar, replaced_factory, sharing, axis, summands):
    """A cell that the factory gives at several positions is one sum: its own
    terms once, then the summands of every one of its positions in visiting
    order (C order here), their constants added to its own."""
    x = make_mvar((3, 4))
    expr, constant = summands(x)
    install, made, v = replaced_factory
    install(cells_shared_by(sharing))
    expr.sum(axis)
    result = made[-1]
    gathered = {id(cell): [] for cell in result.flat}
    for (i, j), var in np.ndenumerate(x._vararr):
        pos = {0: (j,), 1: (i,), None: ()}[axis]
        gathered[id(result[pos])].append(var)
    assert sum(map(len, gathered.values())) == 12
    for cell in {id(c): c for c in result.flat}.values():
        n = len(gathered[id(cell)])
        assert cell.constant == 1.5 + n * constant
        assert cell.coeffs == [2.0] + [1.0] * n
        assert list(cell.vars) == [v, *gathered[id(cell)]]


@pytest.mark.parametrize("summands", SUMMANDS.values(), ids=SUMMANDS)
def test_too_few_result_cells_are_refused(make_mvar, replaced_factory, summands):
    x = make_mvar((3, 4))
    expr, _ = summands(x)
    install, _, _ = replaced_factory
    install(lambda shape, v: np.array([LinExpr()], dtype=object))
    with pytest.raises(AssertionError):
        expr.sum(axis=0)
