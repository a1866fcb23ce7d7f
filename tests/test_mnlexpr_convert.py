"""MNLExpr: arrays of expression trees made of every array kind
(_coerce_to_exprtree_array), and the class methods that build an MNLExpr
of another kind."""

import numpy as np
import pytest
import scipy.sparse as sp

from arith_world import World
from nltrees import make_mnlexpr, make_mquadexpr, nl_value, shape_of, tree_value
from tarnexpy._arrayexpr import MLinExpr, MNLExpr, MQuadExpr
from tarnexpy._nucleus import LinExpr, NLExpr, QuadExpr, _ExprTree as T

coerce = MNLExpr._coerce_to_exprtree_array


@pytest.fixture(scope="module")
def world():
    w = World()
    yield w
    w.dispose()


def make(world, kind, shape):
    if kind == "mnlexpr":
        return make_mnlexpr(world, shape)
    if kind in ("mquadexpr-full", "mquadexpr-compact"):
        return make_mquadexpr(world, shape, compact=kind.endswith("compact"))
    return world.make(kind, shape)


def full_cells(e):
    """The LinExpr cells of an MLinExpr of either form."""
    return (e._to_full() if e._is_compact else e)._learr


def values_of(trees):
    return np.array([tree_value(t) for t in trees.flat], dtype=float).reshape(trees.shape)


KINDS_AND_SHAPES = [
    (kind, shape)
    for kind in ("mnlexpr", "mvar", "full", "ndarray", "intarray", "mquadexpr-full")
    for shape in [(), (3,), (2, 3), (2, 0)]
] + [("compact", shape) for shape in [(), (3,), (1, 3), (0,)]] + [
    ("compact2", (3,)), ("mquadexpr-compact", ()), ("mquadexpr-compact", (1, 1))]


@pytest.mark.parametrize("kind, shape", KINDS_AND_SHAPES, ids=str)
def test_every_array_kind_gives_trees_of_its_shape_and_value(world, kind, shape):
    operand, value = make(world, kind, shape)
    trees = coerce(operand)
    assert type(trees) is np.ndarray and trees.dtype == object and trees.shape == shape
    assert all(type(t) is T for t in trees.flat)
    assert np.allclose(values_of(trees), value)


def test_nonlinear_cells_hand_out_their_own_trees(world):
    f, _ = make_mnlexpr(world, (2, 2))
    trees = coerce(f)
    assert all(t is cell._root for t, cell in zip(trees.flat, f._nlearr.flat))


def test_variables_become_variable_leaves(world):
    x, _ = world.mvar((3,))
    assert [shape_of(t) for t in coerce(x)] == [("var", v) for v in x._vararr]


@pytest.mark.parametrize("kind", ["compact", "compact2", "full"])
def test_linear_cells_give_the_tree_of_each_linexpr_and_keep_their_form(world, kind):
    e, value = world.make(kind, (3,))
    expected = [shape_of(T._from_linexpr(le)) for le in full_cells(e)]
    assert [shape_of(t) for t in coerce(e)] == expected
    assert e._is_compact is kind.startswith("compact")
    assert np.allclose(e.getValue(), value)
    if e._is_compact:
        assert len(e._matmulparts) == 1


@pytest.mark.parametrize("compact", [False, True])
def test_quadratic_cells_sum_linear_terms_first_then_quadratic_ones(world, compact):
    q, _ = make_mquadexpr(world, (), compact=compact)
    parts = len(q._quadparts) if compact else None
    (tree,) = coerce(q).flat
    le = full_cells(q._ndle).item()
    qe = q._extract_quadexpr() if compact else q._qearr.item()
    expected = [shape_of(t) for t in [*T._linexpr_terms(le), *T._quadexpr_terms(qe)]]
    assert tree.op == "plus" and [shape_of(c) for c in tree.children] == expected
    assert q._is_compact is compact and (not compact or len(q._quadparts) == parts)


def quad_cell(linear, quadratic):
    """A one-element full MQuadExpr of these LinExpr and QuadExpr parts."""
    le, qe = np.empty((), dtype=object), np.empty((), dtype=object)
    le[()], qe[()] = linear, quadratic
    return MQuadExpr(qearr=qe, ndle=MLinExpr(le))


@pytest.mark.parametrize("terms", ["one-linear", "one-quadratic", "none", "both"])
def test_a_single_term_stands_for_itself_and_none_make_an_empty_sum(world, terms):
    u, v = world.vars[:2]
    linear = LinExpr([2.0], [u]) if terms in ("one-linear", "both") else LinExpr()
    quadratic = 1.5 * u * v if terms in ("one-quadratic", "both") else QuadExpr()
    (tree,) = coerce(quad_cell(linear, quadratic)).flat
    expected = [shape_of(t) for t in [*T._linexpr_terms(linear), *T._quadexpr_terms(quadratic)]]
    if len(expected) == 1:
        assert shape_of(tree) == expected[0]
    else:
        assert tree.op == "plus" and [shape_of(c) for c in tree.children] == expected


@pytest.mark.parametrize("values, expected", [
    (np.array([3, -1]), [3.0, -1.0]),
    (np.array([True, False]), [1.0, 0.0]),
    (np.array(["2.5", "4"]), [2.5, 4.0]),
    (np.array([2, 0.5], dtype=object), [2.0, 0.5]),
    (np.float32(1.5) * np.ones(2, dtype=np.float32), [1.5, 1.5]),
], ids=["int", "bool", "text", "object", "float32"])
def test_numbers_of_any_dtype_become_float_constants(values, expected):
    trees = coerce(values)
    assert [t.op for t in trees] == ["const", "const"]
    assert [(type(t.value), t.value) for t in trees] == [(float, v) for v in expected]


@pytest.mark.parametrize("value, error, text", [
    ([1, 2], TypeError, "Unsupported operand '[1, 2]'"),
    (2.5, TypeError, "Unsupported operand '2.5'"),
    (sp.csr_matrix(np.eye(2)), TypeError, "Unsupported operand '"),
    (None, TypeError, "Unsupported operand 'None'"),
    (np.array([1.0, None], dtype=object), TypeError, "float"),
    (np.array([1j]), TypeError, "complex"),
    (np.array(["two"]), ValueError, "two"),
], ids=["list", "number", "sparse", "none", "none-cell", "complex", "text"])
def test_other_operands_and_elements_are_refused(value, error, text):
    with pytest.raises(error) as info:
        coerce(value)
    assert text in str(info.value)


# ---- the class methods --------------------------------------------------------------


class Sub(MNLExpr):
    pass


@pytest.mark.parametrize("shape", [(), (2, 3), (0,)], ids=str)
def test_from_mvar_makes_one_variable_cell_per_variable(world, shape):
    x, value = world.mvar(shape)
    f = Sub._from_mvar(x)
    assert type(f) is Sub and f.shape == shape
    assert all(type(c) is NLExpr and shape_of(c._root) == ("var", v)
               for c, v in zip(f._nlearr.flat, x._vararr.flat))
    assert np.allclose(nl_value(f), value)


def test_from_mvar_needs_variables():
    with pytest.raises(AttributeError):
        MNLExpr._from_mvar(np.empty(2, dtype=object))


def test_from_ndarray_keeps_the_numbers_as_they_are():
    f = Sub._from_ndarray(np.array([[3, 4]]))
    assert type(f) is Sub and f.shape == (1, 2)
    assert [(type(c._root.value), c._root.value) for c in f._nlearr.flat] == [(int, 3), (int, 4)]


@pytest.mark.parametrize("method", ["_from_mlinexpr", "_from_mquadexpr"])
@pytest.mark.parametrize("kind", ["mvar", "compact", "full", "mquadexpr-full", "mnlexpr",
                                  "ndarray"])
def test_from_mlinexpr_and_from_mquadexpr_wrap_the_trees_of_any_array(world, method, kind):
    operand, value = make(world, kind, (3,))
    f = getattr(Sub, method)(operand)
    assert type(f) is Sub and f.shape == (3,)
    assert all(type(c) is NLExpr for c in f._nlearr.flat)
    assert np.allclose(nl_value(f), value)
    if kind == "mnlexpr":  # new cells over the same trees
        assert all(c is not d and c._root is d._root
                   for c, d in zip(f._nlearr.flat, operand._nlearr.flat))


def test_an_empty_quadratic_array_gives_an_empty_nonlinear_one(world):
    q, _ = make_mquadexpr(world, (2, 0))
    assert MNLExpr._from_mquadexpr(q).shape == (2, 0)
