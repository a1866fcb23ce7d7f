"""MNLExpr: indexing (views share cells, other results hold copies), item
assignment (new trees in the selected cells, never new cells) and sums
over axes."""

import numpy as np
import pytest

from arith_world import World
from nltrees import make_mnlexpr, nl_value, shape_of
from tarnexpy._arrayexpr import MNLExpr
from tarnexpy._errkinds import TarnexError
from tarnexpy._nucleus import NLExpr


@pytest.fixture(scope="module")
def world():
    w = World()
    yield w
    w.dispose()


def cells_of(f):
    return list(f._nlearr.flat)


def roots_of(f):
    return [c._root for c in f._nlearr.flat]


# ---- indexing ------------------------------------------------------------------------

@pytest.mark.parametrize("index, shape, shares", [
    ((0, 1), (), True),
    ((slice(None), 1), (2,), True),
    ((Ellipsis, slice(0, 2)), (2, 2), True),
    ((None, 1), (1, 3), True),
    (([1, 0],), (2, 3), False),
    ((slice(None), [0, 2]), (2, 2), False),  # NumPy gives this copy a base of its own
    ((np.array([[True, False, True], [False, True, False]]),), (3,), False),
    (([],), (0, 3), False),
], ids=["one-cell", "column", "ellipsis", "newaxis", "rows", "mixed", "mask", "empty"])
def test_views_share_cells_and_other_results_hold_copies(world, index, shape, shares):
    f, fvalue = make_mnlexpr(world, (2, 3))
    before = roots_of(f)
    sub = f[index if len(index) > 1 else index[0]]
    assert type(sub) is MNLExpr and sub.shape == shape
    assert np.allclose(nl_value(sub), fvalue[index if len(index) > 1 else index[0]])
    picked = f._nlearr[index if len(index) > 1 else index[0]]
    picked = [picked] if isinstance(picked, NLExpr) else list(np.asarray(picked).flat)
    assert all((c is p) == shares for c, p in zip(cells_of(sub), picked))
    if sub.size:
        sub += 1.0  # reaches f only through shared cells
        assert (roots_of(f) != before) == shares


def test_zero_dimensional_arrays_index_with_an_empty_tuple_and_ellipsis(world):
    f, _ = make_mnlexpr(world, ())
    for sub in (f[()], f[...]):
        assert sub.shape == () and sub._nlearr.item() is f._nlearr.item()


def test_indices_out_of_range_are_refused(world):
    f, _ = make_mnlexpr(world, (3,))
    with pytest.raises(IndexError):
        f[5]


# ---- item assignment -------------------------------------------------------------------


def test_a_slice_takes_one_constant_tree(world):
    f, _ = make_mnlexpr(world, (3,))
    cells, last = cells_of(f), f._nlearr[2]._root
    f[0:2] = 3.0
    assert cells_of(f) == cells and f._nlearr[0]._root is f._nlearr[1]._root
    assert shape_of(f._nlearr[0]._root) == ("const", 3.0) and f._nlearr[2]._root is last


@pytest.mark.parametrize("index", [[0, 2], np.array([True, False, True])], ids=["list", "mask"])
def test_advanced_indices_write_into_the_cells_themselves(world, index):
    f, _ = make_mnlexpr(world, (3,))
    g, _ = make_mnlexpr(world, (2,))
    cells = cells_of(f)
    f[index] = g
    assert cells_of(f) == cells
    assert [f._nlearr[0]._root, f._nlearr[2]._root] == roots_of(g)


@pytest.mark.parametrize("kind", ["var", "linexpr", "quadexpr", "number", "mvar", "full",
                                  "compact", "ndarray"])
def test_every_value_kind_is_assigned_by_its_trees(world, kind):
    f, _ = make_mnlexpr(world, (2, 3))
    value, expected = world.make(kind, (3,))
    f[:] = value
    assert np.allclose(nl_value(f), np.broadcast_to(expected, (2, 3)))
    if kind in ("var", "linexpr", "quadexpr", "number"):
        assert len({id(r) for r in roots_of(f)}) == 1
    else:  # one tree per element of the value, in both rows
        assert roots_of(f)[:3] == roots_of(f)[3:]


def test_a_value_that_reads_self_gives_the_trees_before_the_assignment(world):
    f, _ = make_mnlexpr(world, (4,))
    before = roots_of(f)
    f[1:] = f[:-1]
    assert roots_of(f) == [before[0]] + before[:-1]


def test_a_cell_named_twice_keeps_the_last_tree(world):
    f, _ = make_mnlexpr(world, (3,))
    g, _ = make_mnlexpr(world, (2,))
    f[[1, 1]] = g
    assert f._nlearr[1]._root is g._nlearr[1]._root


def test_augmented_assignment_to_an_index_changes_self(world):
    f, fvalue = make_mnlexpr(world, (3,))
    f[[0, 2]] += 1.0
    assert np.allclose(nl_value(f), fvalue + [1.0, 0.0, 1.0])
    g, gvalue = make_mnlexpr(world, (4,))
    g[1:] += g[:-1]
    assert np.allclose(nl_value(g)[1:], gvalue[1:] + gvalue[:-1])


@pytest.mark.parametrize("index, value", [
    (0, np.array([1.0])),  # one cell, one dimension
    (0, np.ones((2, 3))),
    (slice(None), np.ones(4)),
], ids=["extra-dim", "larger", "mismatch"])
def test_values_that_do_not_fit_the_selection_are_refused(world, index, value):
    f, _ = make_mnlexpr(world, (3,))
    before = roots_of(f)
    with pytest.raises(ValueError):
        f[index] = value
    assert roots_of(f) == before


@pytest.mark.parametrize("value, text", [
    ([1, 2], "Cannot assign [1, 2] to MNLExpr"),
    ("abc", "Cannot assign abc to MNLExpr"),
    (None, "Cannot assign None to MNLExpr"),
])
def test_values_of_no_known_kind_are_refused_by_their_text(world, value, text):
    f, _ = make_mnlexpr(world, (2,))
    before = roots_of(f)
    with pytest.raises(ValueError) as info:
        f[0] = value
    assert str(info.value) == text and roots_of(f) == before


def test_the_index_is_checked_before_the_value(world):
    f, _ = make_mnlexpr(world, (2,))
    with pytest.raises(IndexError):
        f[7] = None


def test_single_cells_zero_dimensional_and_empty_selections(world):
    f, _ = make_mnlexpr(world, (2,))
    f[0] = np.array(1.5)
    f[1] = world.vars[0]
    assert shape_of(f._nlearr[0]._root) == ("const", 1.5)
    assert shape_of(f._nlearr[1]._root) == ("var", world.vars[0])
    z, _ = make_mnlexpr(world, ())
    z[...] = 2.0
    assert z.shape == () and shape_of(z._nlearr.item()._root) == ("const", 2.0)
    before = roots_of(f)
    f[0:0] = 1.0  # nothing selected: nothing changes
    assert roots_of(f) == before


@pytest.mark.parametrize("index", [0, slice(0, 2), [0, 1]], ids=["one", "slice", "list"])
def test_cells_that_hold_no_tree_are_named_when_written(index):
    f = MNLExpr(np.array([1.0, 2.0, 3.0], dtype=object))
    one = f[0]
    assert one.shape == () and one._nlearr.item() == 1.0
    with pytest.raises(AttributeError, match="'float' object has no attribute '_root'"):
        f[index] = 2.0
    assert f._nlearr.tolist() == [1.0, 2.0, 3.0]


# ---- sums --------------------------------------------------------------------------------

def plus_of(*trees):
    return ("plus",) + tuple(shape_of(t) for t in trees)


@pytest.mark.parametrize("shape, axis, expected", [
    ((2, 2), None, lambda t: plus_of(t[0, 0], t[0, 1], t[1, 0], t[1, 1])),
    ((2, 3), 0, lambda t: [plus_of(t[0, j], t[1, j]) for j in range(3)]),
    ((2, 3), 1, lambda t: [plus_of(*t[i]) for i in range(2)]),
    ((3, 1), 1, lambda t: [plus_of(t[i, 0]) for i in range(3)]),
    ((3, 0), 1, lambda t: [("plus",)] * 3),
    ((0, 3), None, lambda t: ("plus",)),
    ((0, 3), 1, lambda t: []),
    ((), None, lambda t: plus_of(t[()])),
], ids=str)
def test_sums_are_one_sum_node_per_result_cell(world, shape, axis, expected):
    f, fvalue = make_mnlexpr(world, shape)
    t = np.array(roots_of(f) + [None], dtype=object)[:-1].reshape(shape)
    got = f.sum(axis)
    want = expected(t)
    assert type(got) is MNLExpr
    assert [shape_of(c._root) for c in got._nlearr.flat] == (
        [want] if isinstance(want, tuple) else want)
    assert np.allclose(nl_value(got), fvalue.sum(axis=axis))
    assert not set(map(id, cells_of(got))) & set(map(id, cells_of(f)))


def test_summands_come_in_the_memory_order_of_the_cells(world):
    f, _ = make_mnlexpr(world, (3, 2))
    t = np.array(roots_of(f), dtype=object).reshape(3, 2)
    transposed = MNLExpr(f._nlearr.T)  # Fortran order in memory
    got = transposed.sum()
    assert shape_of(got._nlearr.item()._root) == plus_of(*t.flat)


def test_a_read_only_element_array_is_summed(world):
    f, fvalue = make_mnlexpr(world, (2, 2))
    f._nlearr.flags.writeable = False
    assert np.allclose(nl_value(f.sum(0)), fvalue.sum(0))


@pytest.mark.parametrize("axis", [5, -3], ids=str)
def test_axes_out_of_range_are_refused(world, axis):
    f, _ = make_mnlexpr(world, (2, 2))
    with pytest.raises(TarnexError) as info:
        f.sum(axis)
    assert info.value.args == (-1, f"Invalid axis specifications: {axis}")
    assert isinstance(info.value.__context__, IndexError)


def test_sum_docstring():
    doc = MNLExpr.sum.__doc__
    assert "sum(axis=None)" in doc and "Sum the elements of the MNLExpr." in doc
    assert "sum_all = expr.sum()        # Sum all terms in this MNLExpr" in doc
