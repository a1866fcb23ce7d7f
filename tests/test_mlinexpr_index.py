"""MLinExpr: indexing (views share the parent's cells, other results copy
them) and item assignment of every value kind, values checked against
NumPy's assignment into a dense coefficient array."""

import numpy as np
import pytest
import scipy.sparse as sp

from leakcheck import assert_no_leaks
from tarnexpy._arrayexpr import MLinExpr, MVar
from tarnexpy._nucleus import LinExpr, QuadExpr

@pytest.fixture
def make_expr(make_mvar):
    """make_expr(shape, form="full"): an expression whose element k (C order)
    is (k + 1) x_k + 10 k over new variables x of that shape, and x."""

    def make(shape, form="full"):
        x = make_mvar(shape)
        n = x._vararr.size
        k = np.arange(n, dtype=float)
        if form == "compact":
            e = MLinExpr._from_compact_affine_expr(
                A=sp.diags(k + 1.0, format="csr"), x_right=MVar(x._vararr.reshape(-1)), b=10 * k)
            e._const = e._const.reshape(shape)
            assert e._is_compact
            return e, x
        cells = np.empty(n, dtype=object)
        for i, v in enumerate(x._vararr.flat):
            cells[i] = LinExpr(k[i] + 1.0, v)
            cells[i].constant = 10 * k[i]
        return MLinExpr(cells.reshape(shape)), x

    return make


@pytest.fixture
def dense(dense_value, model):
    """dense(e): the coefficient and constant arrays of e over all variables
    of the model (see dense_value)."""
    return lambda e: dense_value(e, len(model.variables()))


def ids(objects):
    """Identities: Var == Var builds a constraint, so lists of variables are
    compared by identity."""
    return [id(o) for o in objects]


def cell_state(e):
    """Every cell object of a full expression with its fields, to show that
    nothing changed."""
    return [(id(c), c.constant, list(c.coeffs), ids(c.vars), id(c.cont_ref))
            for c in e._learr.flat]


# ---- indexing ------------------------------------------------------------------------

# Indexes of a (2, 3) expression and what the result holds: the selected
# cell itself, a view of the parent's cells, or copies of them.
INDEXES = [
    ((1, 2), "cell"),
    ((-1, 0), "cell"),
    (0, "view"),
    (np.s_[:, 1:3], "view"),
    (np.s_[..., 1], "view"),
    (np.s_[None, 1], "view"),
    (np.s_[::-1, ::2], "view"),
    (np.s_[1, ...], "view"),
    ([1, 0], "copy"),
    (np.s_[:, [0, 2]], "copy"),  # NumPy gives this new array a base
    (np.s_[..., [2, 2]], "copy"),
    (np.array([[True, False, True], [False, True, False]]), "copy"),
    (np.s_[0, [True, False, True]], "copy"),
]


@pytest.mark.parametrize("index, holds", INDEXES, ids=[repr(i) for i, _ in INDEXES])
def test_indexing_shares_cells_only_through_views(make_expr, dense, index, holds):
    e, _ = make_expr((2, 3))
    before = cell_state(e)
    expected = e._learr[index]
    coeffs, const = dense(e)
    r = e[index]
    assert type(r) is MLinExpr and not r._is_compact
    got_coeffs, got_const = dense(r)
    if holds == "cell":
        assert r.shape == () and r._learr[()] is expected
    else:
        assert r.shape == expected.shape
        shared = [a is b for a, b in zip(r._learr.flat, expected.flat)]
        assert all(shared) if holds == "view" else not any(shared)
    sel = np.arange(6).reshape(2, 3)[index]
    assert np.array_equal(got_coeffs, coeffs.reshape(6, -1)[sel])
    assert np.array_equal(got_const, const.reshape(6)[sel])
    # A change of the result's first cell reaches the parent unless copied.
    r._learr.flat[0].constant = -1.0
    assert (e._learr.flat[np.ravel(sel)[0]].constant == -1.0) is (holds != "copy")
    if holds == "copy":
        assert cell_state(e) == before


def test_copies_are_independent_of_repeated_cells(make_expr):
    e, _ = make_expr((3,))
    r = e[[1, 1]]
    a, b = r._learr
    assert a is not b and a is not e._learr[1]


@pytest.mark.parametrize("index, holds", [((), "cell"), (..., "view"), (None, "view"),
                                          (np.array(True), "copy")])
def test_indexing_a_0d_expression(make_expr, index, holds):
    e, _ = make_expr(())
    cell = e._learr[()]
    r = e[index]
    assert r.shape == np.empty(())[index].shape
    assert (r._learr.flat[0] is cell) is (holds != "copy")


@pytest.mark.parametrize("index", [np.s_[1:1], np.s_[:, 3:], [], np.zeros((2, 3), bool)])
def test_empty_selections(make_expr, index):
    e, _ = make_expr((2, 3))
    r = e[index]
    assert r.size == 0 and r.shape == e._learr[index].shape and not r._is_compact


@pytest.mark.parametrize("index, shares", [
    (2, True), (np.s_[1:3], True), (np.s_[::-2], True), (..., True), ([0, 3], False),
    (np.array([True, False, True, True]), False)])
def test_indexing_a_compact_expression_converts_it_once(make_expr, dense, index, shares):
    e, _ = make_expr((4,), "compact")
    coeffs, const = dense(e)
    r = e[index]
    assert not e._is_compact
    assert np.array_equal(dense(e)[0], coeffs) and np.array_equal(dense(e)[1], const)
    learr = e._learr
    assert r.shape == np.empty(4)[index].shape
    assert (r._learr.flat[0] is np.ravel(learr[index])[0]) is shares
    e[index]
    assert e._learr is learr  # converted once, then indexed as it is


@pytest.mark.parametrize("index", [4, (0, 0), "a", np.array([True, False]), [0, 9]])
def test_index_errors_are_numpys_and_leave_the_expression_full(make_expr, index):
    e, _ = make_expr((4,), "compact")
    with pytest.raises(IndexError):
        e[index]
    assert not e._is_compact


def test_iteration_goes_through_indexing(make_expr):
    e, _ = make_expr((3, 2))
    rows = list(e)
    assert [r.shape for r in rows] == [(2,)] * 3
    assert all(a is b for r, row in zip(rows, e._learr) for a, b in zip(r._learr, row))


# ---- item assignment: every value kind ------------------------------------------------

def dense_of(value, nvars, dense_value):
    """The coefficient and constant arrays of an assigned value."""
    if isinstance(value, MLinExpr):
        return dense_value(value, nvars)
    if isinstance(value, LinExpr):
        coeffs = np.zeros(nvars)
        for c, v in zip(value.coeffs, value.vars):
            coeffs[v._colno] += c
        return coeffs, np.array(value.constant)
    if isinstance(value, MVar):
        idx = value._idxarr()
        return np.eye(nvars)[idx], np.zeros(idx.shape)
    if hasattr(value, "_colno"):  # a Var
        return np.eye(nvars)[value._colno], np.array(0.0)
    const = np.asarray(value, dtype=float)
    return np.zeros(const.shape + (nvars,)), const


def assigned(coeffs, const, index, value_coeffs, value_const):
    """NumPy's item assignment of the value's arrays into copies of the
    target's arrays, element by element in C order."""
    shape = const.shape
    pos = np.arange(const.size).reshape(shape)[index]
    vc = np.broadcast_to(value_coeffs, pos.shape + coeffs.shape[-1:])
    vk = np.broadcast_to(value_const, pos.shape)
    coeffs, const = coeffs.reshape(const.size, -1).copy(), const.reshape(-1).copy()
    for p, c, k in zip(pos.flat, vc.reshape(-1, coeffs.shape[1]), vk.flat):
        coeffs[p], const[p] = c, k
    return coeffs.reshape(shape + (-1,)), const.reshape(shape)


# Values that broadcast into every selection: (name, make(x, y)).
# x is the target's variable array (2, 3), y three more variables.
SCALAR_VALUES = [
    ("LinExpr", lambda x, y: LinExpr(2.0, y._vararr[0]) + 5.0),
    ("Var", lambda x, y: y._vararr[1]),
    ("MLinExpr-0d", lambda x, y: MLinExpr._from_var(y._vararr[2])),
    ("MVar-0d", lambda x, y: MVar(y._vararr[2])),
    ("int", lambda x, y: 4),
    ("float", lambda x, y: -2.5),
    ("float32", lambda x, y: np.float32(1.5)),
    ("array-0d", lambda x, y: np.array(7)),
]

# Selections of the (2, 3) target, any kind of index.
SELECTIONS = [1, (0, 2), np.s_[:, 1], [1, 0], np.s_[..., 0], np.s_[::-1, ::2],
              np.array([[True, False, True], [False, False, True]]), [0, 0], np.s_[0:0],
              np.s_[[1, 1], [2, 2]], ()]

# Values of shape (3,), for the selections of whole rows.
ROW_VALUES = [
    ("MLinExpr-full", lambda x, y: MLinExpr._from_mvar(y, force_full=True)),
    ("MLinExpr-compact", lambda x, y: MLinExpr._from_mvar(y)),
    ("MVar", lambda x, y: y),
    ("ndarray", lambda x, y: np.array([1.0, -2.0, 0.5])),
    ("int-array", lambda x, y: np.array([1, 2, 3])),
    ("bool-array", lambda x, y: np.array([True, False, True])),
    ("list", lambda x, y: [1, 2, 3]),
]
ROW_SELECTIONS = [1, np.s_[:], np.s_[..., :], [1, 1], np.s_[::-1], np.array([True, False])]

CASES = ([(v, s) for v in SCALAR_VALUES for s in SELECTIONS] +
         [(v, s) for v in ROW_VALUES for s in ROW_SELECTIONS])


def check_assignment(e, index, value, dense_value, nvars):
    """e[index] = value gives what NumPy's assignment into e's dense arrays
    gives, in the cells e had: views and other holders of them see it."""
    coeffs, const = dense_value(e, nvars)
    expected = assigned(coeffs, const, index, *dense_of(value, nvars, dense_value))
    was_compact = e._is_compact
    cells = None if was_compact else list(e._learr.flat)
    e[index] = value
    got = dense_value(e, nvars)
    assert np.array_equal(got[0], expected[0]) and np.array_equal(got[1], expected[1])
    assert not e._is_compact
    if cells is not None:
        assert all(a is b for a, b in zip(e._learr.flat, cells))


@pytest.mark.parametrize("kind, index", [pytest.param(v, s, id=f"{v[0]}-{s!r}")
                                         for v, s in CASES])
def test_assignment_matches_numpy(make_expr, make_mvar, dense_value, model, kind, index):
    e, x = make_expr((2, 3))
    y = make_mvar((3,))
    check_assignment(e, index, kind[1](x, y), dense_value, len(model.variables()))


@pytest.mark.parametrize("kind", [
    pytest.param(v, id=v[0]) for v in SCALAR_VALUES])
@pytest.mark.parametrize("index", [np.s_[0, 1:], 1, [1, 2], np.s_[...]])
def test_assignment_into_a_compact_expression(make_expr, make_mvar, dense_value, model,
                                              kind, index):
    e, x = make_expr((1, 3) if isinstance(index, tuple) else (3,), "compact")
    y = make_mvar((3,))
    check_assignment(e, index, kind[1](x, y), dense_value, len(model.variables()))


@pytest.mark.parametrize("index", [np.s_[..., 0], np.s_[0, ...], (Ellipsis,), np.s_[..., [0, 2]]])
def test_indexes_with_an_ellipsis_take_numbers(make_expr, dense, index):
    e, _ = make_expr((2, 3))
    e[index] = 1.0
    assert (dense(e)[1][index] == 1.0).all()


@pytest.mark.parametrize("value, constant", [(1.0, 1.0), (np.array([2.0, 3.0]), 3.0)])
def test_repeated_cells_take_the_last_number_once(make_expr, value, constant):
    e, _ = make_expr((3,))
    e[[0, 0]] = value
    cell = e._learr[0]
    assert (cell.constant, cell.coeffs, cell.vars) == (constant, [], [])


@pytest.mark.parametrize("kind", ["mvar", "mlinexpr"])
def test_repeated_cells_take_the_last_variable_once(make_expr, make_mvar, kind):
    e, _ = make_expr((3,))
    y = make_mvar((2,))
    e[[0, 0]] = y if kind == "mvar" else MLinExpr._from_mvar(y, force_full=True)
    cell = e._learr[0]
    assert (cell.constant, cell.coeffs, ids(cell.vars)) == (0.0, [1.0], ids(y._vararr[1:]))


# ---- item assignment: expressions --------------------------------------------------------

def test_expression_arrays_are_read_before_the_first_write(make_expr, dense):
    e, _ = make_expr((4,))
    coeffs, const = dense(e)
    e[1:] = e[:-1]
    got = dense(e)
    assert np.array_equal(got[0][1:], coeffs[:-1]) and np.array_equal(got[1][1:], const[:-1])


@pytest.mark.parametrize("index", [np.s_[...], np.s_[1], np.s_[1:3]])
def test_assigning_cells_onto_themselves_changes_nothing(make_expr, index):
    e, _ = make_expr((4,))
    before = [(c, c.coeffs, c.vars) for c in e._learr]  # the list objects too
    e[index] = e[index]
    assert all(c is c0 and c.coeffs is l and c.vars is v
               for c, (c0, l, v) in zip(e._learr, before))


def test_a_selected_cell_that_is_the_value_stays_as_it_is(make_expr):
    e, _ = make_expr((3,))
    cell = e._learr[1]
    coeffs = cell.coeffs
    e[:] = cell
    assert e._learr[1].coeffs is coeffs
    assert all(ids(c.vars) == ids(cell.vars) and c.coeffs is not coeffs
               for c in e._learr[[0, 2]])


def test_written_lists_are_the_cells_own(make_expr, make_mvar):
    e, _ = make_expr((3,))
    le = LinExpr(1.0, make_mvar(())._vararr[()])
    e[:] = le
    e[1:] = MLinExpr._from_linexprs([le, le])
    lists = [c.coeffs for c in e._learr] + [c.vars for c in e._learr] + [le.coeffs, le.vars]
    assert len({id(l) for l in lists}) == len(lists)


def test_assigned_expressions_replace_deferred_content(make_expr, make_mvar):
    e, _ = make_expr((2,))
    y = make_mvar((2,))
    deferred = LinExpr(3.0, y._vararr[0])
    deferred.cont_ref = LinExpr(4.0, y._vararr[1])  # the value defers part of itself
    stale = e._learr[0]
    stale.cont_ref = LinExpr(9.0, y._vararr[1])      # the target holds stale content
    e[:] = MLinExpr(np.array([deferred, LinExpr(1.0, y._vararr[1])], dtype=object))
    assert stale.cont_ref is None and e._learr[1].cont_ref is None
    assert (stale.coeffs, ids(stale.vars)) == ([3.0, 4.0], ids(y._vararr))
    assert deferred.cont_ref is not None  # the value keeps its own form
    e[0] = deferred
    assert stale.cont_ref is deferred.cont_ref  # a single expression is written whole


def test_a_compact_value_stays_compact(make_expr, make_mvar):
    e, _ = make_expr((2, 3))
    value = MLinExpr._from_mvar(make_mvar((3,)))
    const = value._const
    e[0] = value
    assert value._is_compact and len(value._matmulparts) == 1 and value._const is const


# ---- item assignment: refusals and empty selections ------------------------------------

@pytest.mark.parametrize("value", [
    {}, "abc", 1j, QuadExpr(), sp.csr_matrix(np.ones((1, 3))), [[1.0], [1.0, 2.0]],
], ids=["dict", "str", "complex", "QuadExpr", "sparse", "ragged"])
def test_values_that_are_no_numbers_are_refused(make_expr, value):
    e, _ = make_expr((2, 3))
    before = cell_state(e)
    with pytest.raises(ValueError) as info:
        e[0] = value
    assert str(info.value) == f"Cannot assign {type(value)} to MLinExpr"
    assert info.value.__context__ is not None  # the conversion's own error
    assert cell_state(e) == before


def test_the_refusal_names_the_type_as_str_gives_it(make_expr):
    e, _ = make_expr((2,))
    with pytest.raises(ValueError, match=r"^Cannot assign <class 'dict'> to MLinExpr$"):
        e[0] = {}


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through_the_conversion(make_expr, exc):
    class Interrupting:
        def __float__(self):
            raise exc

    e, _ = make_expr((3,))
    with pytest.raises(exc):
        e[0] = Interrupting()


# (value, index, error) of the (2, 3) target; each is refused before any cell
# changes.
REFUSED = [
    ("ndarray-long", np.s_[0], ValueError),
    ("ndarray-wide", np.s_[0], ValueError),
    ("complex", np.s_[0], TypeError),
    ("objects", np.s_[0], TypeError),
    ("strings", np.s_[0], TypeError),
    ("mvar-long", np.s_[0], ValueError),
    ("mvar-long", np.s_[[0, 0]], ValueError),
    ("mlinexpr-long", np.s_[0], ValueError),
    ("mlinexpr-long", np.s_[[1, 0]], ValueError),
    ("list-long", np.s_[1], ValueError),
    ("ndarray-long", np.s_[0:0], ValueError),
    ("complex", np.s_[0:0], TypeError),
    ("mvar-long", np.s_[:, 3:], ValueError),
]


@pytest.mark.parametrize("name, index, error", REFUSED, ids=[f"{v}-{i!r}" for v, i, _ in REFUSED])
def test_refused_values_leave_the_cells_unchanged(make_expr, make_mvar, name, index, error):
    e, x = make_expr((2, 3))
    values = {
        "ndarray-long": lambda: np.ones(4),
        "ndarray-wide": lambda: np.ones((2, 3)),
        "complex": lambda: np.ones(3, dtype=complex),
        "objects": lambda: x._vararr[1].copy(),
        "strings": lambda: np.array(["a", "b", "c"]),
        "mvar-long": lambda: make_mvar((4,)),
        "mlinexpr-long": lambda: MLinExpr._from_mvar(make_mvar((2, 2)), force_full=True),
        "list-long": lambda: [1.0, 2.0],
    }
    value = values[name]()
    before = cell_state(e)
    with pytest.raises(error):
        e[index] = value
    assert cell_state(e) == before


def test_cells_that_are_no_expressions_are_refused_before_any_write(make_expr, make_mvar):
    e, _ = make_expr((3,))
    e._learr[2] = "not an expression"
    before = cell_state(MLinExpr(e._learr[:2]))
    for value in (LinExpr(), make_mvar(())._vararr[()], MLinExpr._zeros_full(()),
                  MLinExpr._zeros_full((3,)), 1.0, np.ones(3), make_mvar((3,))):
        with pytest.raises(TypeError):
            e[:] = value
        assert cell_state(MLinExpr(e._learr[:2])) == before


EMPTY_FITTING = {
    "float": lambda mvar: 1.0,
    "ndarray-1": lambda mvar: np.ones(1),
    "ndarray-0": lambda mvar: np.ones(0),
    "list": lambda mvar: [],
    "LinExpr": lambda mvar: LinExpr(),
    "Var": lambda mvar: mvar(())._vararr[()],
    "MVar": lambda mvar: mvar((1,)),
    "MLinExpr": lambda mvar: MLinExpr.zeros(0),
}


@pytest.mark.parametrize("value", EMPTY_FITTING.values(), ids=EMPTY_FITTING.keys())
@pytest.mark.parametrize("index", [np.s_[0:0], [], np.zeros(3, dtype=bool)])
def test_empty_selections_take_any_fitting_value(make_expr, make_mvar, value, index):
    e, _ = make_expr((3,), "compact")
    e[index] = value(make_mvar)
    assert not e._is_compact and e.shape == (3,)


def test_index_errors_come_after_the_conversion(make_expr):
    e, _ = make_expr((3,), "compact")
    with pytest.raises(IndexError):
        e[5] = 1.0
    assert not e._is_compact


# ---- reference counts ----------------------------------------------------------------

@pytest.fixture
def leak_setup(make_expr, make_mvar):
    e, x = make_expr((2, 3))
    y = make_mvar((3,))
    le = LinExpr(2.0, y._vararr[0])
    return e, x, y, le, [*x._vararr.flat, *y._vararr, le, *e._learr.flat, e._learr]


LEAK_OPS = {
    "index-views": lambda e, x, y, le: (e[0], e[1, 1], e[:, ::2]),
    "index-copies": lambda e, x, y, le: (e[[0, 1]], e[:, [0, 2]]),
    "index-refused": lambda e, x, y, le: e[3],
    "assign-expressions": lambda e, x, y, le: (
        e.__setitem__(0, le), e.__setitem__(1, y._vararr[1]),
        e.__setitem__(np.s_[:, 0], MLinExpr._from_mvar(MVar(y._vararr[:2]), force_full=True))),
    "assign-numbers-and-variables": lambda e, x, y, le: (
        e.__setitem__(0, 1.0), e.__setitem__([1, 1], y), e.__setitem__(1, [1, 2, 3])),
    "assign-refused": lambda e, x, y, le: e.__setitem__(0, {}),
    "assign-long": lambda e, x, y, le: e.__setitem__(0, np.ones(4)),
}


@pytest.mark.parametrize("op", LEAK_OPS.values(), ids=LEAK_OPS.keys())
def test_no_reference_leaks(leak_setup, op):
    e, x, y, le, objects = leak_setup
    assert_no_leaks(lambda: op(e, x, y, le), operands=objects, times=500)
