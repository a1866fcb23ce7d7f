"""MNLExpr: the element-wise operators with every operand kind, unary
minus, the in-place operators and the powers. Trees are checked through
their op and children: each result cell holds one new node over the
operands' trees, which are shared, never copied."""

import operator
from decimal import Decimal

import numpy as np
import pytest
import scipy.sparse as sp

from arith_world import World, assert_nonlinear
from nltrees import make_mnlexpr, make_mquadexpr, nl_value, shape_of
from tarnexpy._arrayexpr import MNLExpr
from tarnexpy._nucleus import NLExpr, _ExprTree as T


@pytest.fixture(scope="module")
def world():
    w = World()
    yield w
    w.dispose()


def make(world, kind, shape=(3,)):
    if kind == "mnlexpr":
        return make_mnlexpr(world, shape)
    if kind == "mquadexpr":
        return make_mquadexpr(world, shape)
    if kind == "nlexpr":
        v, value = world.var()
        return NLExpr(T._from_divide(T._from_var(v), T._from_constant(2.0))), value / 2.0
    return world.make(kind, shape)


SCALAR_KINDS = ["number", "int", "npfloat", "var", "linexpr", "quadexpr", "nlexpr"]
ARRAY_KINDS = ["ndarray", "mvar", "compact", "full", "mquadexpr", "mnlexpr"]

# name: (apply, node, self's tree first, NumPy's reference)
OPS = {
    "add": (operator.add, "plus", True, np.add),
    "radd": (lambda f, o: o + f, "plus", False, lambda a, b: b + a),
    "sub": (operator.sub, "minus", True, np.subtract),
    "rsub": (lambda f, o: o - f, "minus", False, lambda a, b: b - a),
    "mul": (operator.mul, "multiply", True, np.multiply),
    "rmul": (lambda f, o: o * f, "multiply", False, lambda a, b: b * a),
    "truediv": (operator.truediv, "divide", True, np.divide),
    "rtruediv": (lambda f, o: o / f, "divide", False, lambda a, b: b / a),
    "pow": (operator.pow, "pow", True, np.power),
    "rpow": (lambda f, o: o ** f, "pow", False, lambda a, b: np.power(b, a)),
}


def operand_trees(other, shape):
    """What the operators make of an operand: one tree (scalar-like) or an
    array of trees broadcast to the result's shape."""
    if isinstance(other, (np.ndarray, MNLExpr)) or hasattr(other, "_vararr") or \
            hasattr(other, "_ndle") or hasattr(other, "_learr"):
        return np.broadcast_to(MNLExpr._coerce_to_exprtree_array(other), shape)
    return NLExpr._coerce_to_exprtree(other)


@pytest.mark.parametrize("kind", SCALAR_KINDS + ARRAY_KINDS)
@pytest.mark.parametrize("name", OPS)
def test_each_cell_is_one_new_node_over_the_operands_trees(world, name, kind):
    apply, node, self_first, reference = OPS[name]
    if name in ("pow", "rpow") and kind in ("number", "int", "npfloat"):
        other, value = 1.5, 1.5  # 2 would square
    else:
        other, value = make(world, kind)
    f, fvalue = make_mnlexpr(world, (2, 3))
    roots = [c._root for c in f._nlearr.flat]
    got = apply(f, other)
    assert type(got) is MNLExpr and got.shape == (2, 3)
    expected = operand_trees(other, (2, 3))
    for k, cell in enumerate(got._nlearr.flat):
        assert type(cell) is NLExpr and cell._root.op == node
        mine, theirs = cell._root.children if self_first else cell._root.children[::-1]
        assert mine is roots[k]
        if isinstance(expected, np.ndarray):
            assert shape_of(theirs) == shape_of(expected.flat[k])
        else:
            assert theirs is got._nlearr.flat[0]._root.children[int(self_first)]
            assert shape_of(theirs) == shape_of(expected)
    with np.errstate(all="ignore"):
        assert np.allclose(nl_value(got), reference(fvalue, value), equal_nan=True)
    assert [c._root for c in f._nlearr.flat] == roots  # f unchanged


def test_mnlexpr_operands_are_shared_not_converted(world):
    f, _ = make_mnlexpr(world, (3,))
    g, _ = make_mnlexpr(world, (3,))
    assert all(c._root.children == (a._root, b._root)
               for c, a, b in zip((f * g)._nlearr, f._nlearr, g._nlearr))
    assert all(c._root.children == (a._root, a._root) for c, a in zip((f + f)._nlearr, f._nlearr))


def test_broadcasting_makes_a_tree_the_child_of_several_nodes(world):
    f, fvalue = make_mnlexpr(world, (3, 1))
    A = np.arange(4.0)
    got = f * A
    assert got.shape == (3, 4)
    for i in range(3):
        assert all(got._nlearr[i, j]._root.children[0] is f._nlearr[i, 0]._root
                   for j in range(4))
    assert np.allclose(nl_value(got), fvalue * A)


@pytest.mark.parametrize("fshape, oshape, shape", [
    ((), (), ()), ((), (3,), (3,)), ((0,), (), (0,)), ((0,), (2, 1), (2, 0)),
    ((2, 0), (0,), (2, 0)),
], ids=str)
@pytest.mark.parametrize("name", ["add", "rtruediv", "mul"])
def test_zero_dimensional_and_empty_operands_broadcast(world, name, fshape, oshape, shape):
    f, fvalue = make_mnlexpr(world, fshape)
    A = np.full(oshape, 2.0)
    got = OPS[name][0](f, A)
    assert type(got) is MNLExpr and got.shape == shape
    assert np.allclose(nl_value(got), OPS[name][3](fvalue, A))


def test_a_number_over_an_empty_array_is_empty(world):
    f, _ = make_mnlexpr(world, (0, 2))
    for got in (1.0 / f, -f, f ** 3, 2 ** f):
        assert type(got) is MNLExpr and got.shape == (0, 2)


def test_shapes_that_do_not_broadcast_are_refused(world):
    f, _ = make_mnlexpr(world, (2,))
    roots = [c._root for c in f._nlearr]
    with pytest.raises(ValueError):
        f + np.ones(3)
    assert [c._root for c in f._nlearr] == roots


@pytest.mark.parametrize("other", [[1.0, 2.0], "text", None, sp.csr_matrix(np.ones((1, 3)))],
                         ids=["list", "str", "none", "sparse"])
@pytest.mark.parametrize("op", ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__",
                                "__rmul__", "__truediv__", "__rtruediv__", "__pow__",
                                "__rpow__", "__iadd__", "__isub__", "__imul__",
                                "__itruediv__", "__ipow__"])
def test_operands_of_no_known_kind_are_declined(world, op, other):
    f, _ = make_mnlexpr(world, (3,))
    assert getattr(f, op)(other) is NotImplemented


def test_a_declined_operand_ends_in_pythons_type_error(world):
    f, _ = make_mnlexpr(world, (3,))
    for apply in (lambda: f + [1.0, 2.0, 3.0], lambda: "x" * f, lambda: f / None):
        with pytest.raises(TypeError):
            apply()
    target = f
    with pytest.raises(TypeError):
        target += [1.0, 2.0, 3.0]


def test_reflected_operators_leave_nonlinear_operands_to_their_own_operator(world):
    f, _ = make_mnlexpr(world, (3,))
    for op in ("__radd__", "__rsub__", "__rmul__", "__rtruediv__", "__rpow__"):
        assert getattr(f, op)(f) is NotImplemented


def test_negation_and_results_of_a_subclass_are_plain_mnlexpr(world):
    class Sub(MNLExpr):
        pass

    f, fvalue = make_mnlexpr(world, (2,))
    s = Sub(f._nlearr)
    for got in (-s, s + 1, 1 - s, s ** 2, s ** 3):
        assert type(got) is MNLExpr
    neg = -f
    assert [shape_of(c._root) for c in neg._nlearr] == [("uminus", shape_of(c._root))
                                                        for c in f._nlearr]
    assert np.allclose(nl_value(neg), -fvalue)


# ---- in place ------------------------------------------------------------------------

INPLACE = {
    "iadd": (operator.iadd, "plus"), "isub": (operator.isub, "minus"),
    "imul": (operator.imul, "multiply"), "itruediv": (operator.itruediv, "divide"),
    "ipow": (operator.ipow, "pow"),
}


@pytest.mark.parametrize("oshape", [None, (), (3,), (1, 3), (2, 1), (2, 3)], ids=str)
@pytest.mark.parametrize("name", INPLACE)
def test_in_place_operators_give_the_cells_new_trees(world, name, oshape):
    apply, node = INPLACE[name]
    f, fvalue = make_mnlexpr(world, (2, 3))
    cells = list(f._nlearr.flat)
    roots = [c._root for c in cells]
    other = world.vars[0] if oshape is None else np.full(oshape, 1.5)
    view = f[0]
    target = f
    target = apply(target, other)
    assert target is f and list(f._nlearr.flat) == cells
    for cell, root in zip(cells, roots):
        assert cell._root.op == node and cell._root.children[0] is root
    assert [c._root for c in view._nlearr] == [c._root for c in cells[:3]]
    if oshape is None:  # one tree, shared by every cell
        assert len({id(c._root.children[1]) for c in cells}) == 1


@pytest.mark.parametrize("oshape", [(1, 3), (2, 3), (4,)], ids=str)
def test_in_place_operands_may_not_enlarge_self(world, oshape):
    f, _ = make_mnlexpr(world, (3,))
    roots = [c._root for c in f._nlearr]
    target = f
    with pytest.raises(ValueError):
        target += np.ones(oshape)
    assert [c._root for c in f._nlearr] == roots
    if oshape != (4,):
        assert (f + np.ones(oshape)).shape == oshape


def test_in_place_operands_are_read_before_any_cell_changes(world):
    f, fvalue = make_mnlexpr(world, (4,))
    roots = [c._root for c in f._nlearr]
    f += f
    assert all(c._root.children == (r, r) for c, r in zip(f._nlearr, roots))
    g, gvalue = make_mnlexpr(world, (4,))
    groots = [c._root for c in g._nlearr]
    tail = g[1:]
    tail += g[:-1]
    assert [c._root.children for c in g._nlearr[1:]] == list(zip(groots[1:], groots[:-1]))
    assert g._nlearr[0]._root is groots[0]
    assert np.allclose(nl_value(g)[1:], gvalue[1:] + gvalue[:-1])


def test_in_place_on_a_zero_dimensional_an_empty_and_a_read_only_array(world):
    f, fvalue = make_mnlexpr(world, ())
    f -= 1.0
    assert f.shape == () and np.isclose(nl_value(f), fvalue - 1.0)
    e, _ = make_mnlexpr(world, (0, 3))
    target = e
    target += 1.0
    assert target is e
    r, rvalue = make_mnlexpr(world, (2,))
    r._nlearr.flags.writeable = False
    r *= 2.0
    assert np.allclose(nl_value(r), rvalue * 2.0)


def test_a_cell_standing_twice_gets_the_node_twice(world):
    cell = NLExpr(T._from_constant(1.0))
    arr = np.empty(2, dtype=object)
    arr[0] = arr[1] = cell
    f = MNLExpr(arr)
    f += 1.0
    assert shape_of(cell._root) == ("plus", ("plus", ("const", 1.0), ("const", 1.0)),
                                    ("const", 1.0))


def test_in_place_with_expression_arrays(world):
    f, fvalue = make_mnlexpr(world, (3,))
    e, evalue = world.full((3,))
    roots = [c._root for c in f._nlearr]
    f /= e
    assert all(c._root.op == "divide" and c._root.children[0] is r
               for c, r in zip(f._nlearr, roots))
    assert np.allclose(nl_value(f), fvalue / evalue)


# ---- powers ---------------------------------------------------------------------------

SQUARES = [2, 2.0, np.float64(2.0), np.array(2.0), np.array([2.0]), np.array([[2]])]
POWERS = [3, 0.5, 2.0000001, True, np.array([2.0, 2.0]), np.array([2], dtype=object) * 0 + 3]


@pytest.mark.parametrize("exponent", SQUARES, ids=["int", "float", "npfloat", "0-d", "one",
                                                   "one-2d"])
def test_an_exponent_of_two_squares(world, exponent):
    f, fvalue = make_mnlexpr(world, (3,))
    got = f ** exponent
    assert got.shape == np.broadcast_shapes((3,), np.shape(exponent))
    assert [shape_of(c._root) for c in got._nlearr.flat] == [("square", shape_of(c._root))
                                                             for c in f._nlearr]


@pytest.mark.parametrize("exponent", POWERS, ids=["three", "half", "near-two", "true", "pair",
                                                  "object"])
def test_other_exponents_give_power_nodes(world, exponent):
    f, fvalue = make_mnlexpr(world, (2,))
    got = f ** exponent
    assert all(c._root.op == "pow" and c._root.children[0] is d._root
               for c, d in zip(got._nlearr, f._nlearr))
    assert np.allclose(nl_value(got), fvalue ** np.asarray(exponent, dtype=float))


def test_a_one_element_exponent_that_is_no_real_number_never_squares(world):
    f, _ = make_mnlexpr(world, (2,))
    two = Decimal("2")  # equal to 2.0, yet no real number
    got = f ** np.array([two], dtype=object)
    assert [shape_of(c._root) for c in got._nlearr] == [
        ("pow", shape_of(c._root), ("const", 2.0)) for c in f._nlearr]


def test_zero_dimensional_square_by_a_one_element_array(world):
    f, _ = make_mnlexpr(world, ())
    got = f ** np.array([2.0])
    assert got.shape == (1,) and got._nlearr[0]._root.op == "square"


def test_expressions_as_exponent_or_base(world):
    f, fvalue = make_mnlexpr(world, (3,))
    v = world.vars[1]
    got = f ** v
    assert len({id(c._root.children[1]) for c in got._nlearr}) == 1
    assert all(c._root.children == (d._root, d._root) for c, d in zip((f ** f)._nlearr,
                                                                      f._nlearr))
    base = 2 ** f
    assert [shape_of(c._root) for c in base._nlearr] == [("pow", ("const", 2), shape_of(d._root))
                                                         for d in f._nlearr]


@pytest.mark.parametrize("exponent, node", [(2, "square"), (2.0, "square"),
                                            (np.array([2.0]), "pow"), (3, "pow")],
                         ids=["int", "float", "array", "three"])
def test_in_place_powers(world, exponent, node):
    f, _ = make_mnlexpr(world, (3,))
    cells = list(f._nlearr)
    roots = [c._root for c in cells]
    view = f[:2]
    target = f
    target **= exponent
    assert target is f and list(f._nlearr) == cells
    assert all(c._root.op == node and c._root.children[0] is r for c, r in zip(cells, roots))
    assert [c._root for c in view._nlearr] == [c._root for c in cells[:2]]


def test_in_place_power_by_a_larger_array_is_refused(world):
    f, _ = make_mnlexpr(world, (3,))
    roots = [c._root for c in f._nlearr]
    target = f
    with pytest.raises(ValueError):
        target **= np.array([[2.0]])
    assert [c._root for c in f._nlearr] == roots


def test_power_with_a_modulus_is_refused(world):
    f, _ = make_mnlexpr(world, (3,))
    with pytest.raises(TypeError):
        pow(f, 2, 5)


def test_what_the_quadratic_operators_hand_over(world):
    q, qvalue = make_mquadexpr(world, (3,))
    q2, q2value = make_mquadexpr(world, (3,))
    f = MNLExpr._from_mquadexpr(q)
    assert_nonlinear(f ** 0.5, "pow", f, 0.5)
    assert_nonlinear(f / q2, "divide", f, q2)
    assert_nonlinear(q2 / f, "divide", q2, f)
    with np.errstate(invalid="ignore"):
        assert np.allclose(nl_value(f ** 0.5), np.power(qvalue, 0.5), equal_nan=True)
    assert np.allclose(nl_value(f / q2), qvalue / q2value)
