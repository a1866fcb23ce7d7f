"""Expression trees, NLExpr and GenExpr of tarnexpy._nucleus."""

import numpy as np
import pytest

import tarnexpy
from tarnexpy._nucleus import GenExpr, LinExpr, NLExpr, QuadExpr, TempConstr, _ExprTree

T = _ExprTree


@pytest.fixture
def xy():
    m = tarnexpy.Model()
    x, y = m.addVar(name="x"), m.addVar(name="y")
    m.update()
    yield x, y
    m.dispose()


def test_leaves(xy):
    x, _ = xy
    v, c, i = T._from_var(x), T._from_constant(2.5), T._from_constant(np.int64(3))
    assert (v.op, v.children, v.value) == ("var", (), x)
    assert (c.op, c.children, c.value) == ("const", (), 2.5)
    assert i.value == 3 and type(i.value) is np.int64   # kept as given
    assert (str(v), str(c), str(i)) == ("x", "2.5", "3")


@pytest.mark.parametrize("build, op, text", [
    (lambda a, b: T._from_plus(a, b, a), "plus", "(plus x 2.0 x)"),
    (lambda a, b: T._from_plus(), "plus", "(plus)"),
    (lambda a, b: T._from_minus(a, b), "minus", "(minus x 2.0)"),
    (lambda a, b: T._from_multiply(b, a), "multiply", "(multiply 2.0 x)"),
    (lambda a, b: T._from_divide(a, b), "divide", "(divide x 2.0)"),
    (lambda a, b: T._from_pow(a, b), "pow", "(pow x 2.0)"),
    (lambda a, b: T._from_square(a), "square", "(square x)"),
    (lambda a, b: T._from_uminus(T._from_plus(a, b)), "uminus", "(uminus (plus x 2.0))"),
])
def test_nodes_keep_their_children_in_order(xy, build, op, text):
    a, b = T._from_var(xy[0]), T._from_constant(2.0)
    tree = build(a, b)
    assert tree.op == op and isinstance(tree.children, tuple) and str(tree) == text
    assert all(isinstance(c, T) for c in tree.children)


@pytest.mark.parametrize("build", [
    lambda x: T._from_var(1.0),
    lambda x: T._from_constant(x),
    lambda x: T._from_constant("1"),
    lambda x: T._from_plus(T._from_var(x), 1.0),
    lambda x: T._from_minus(T._from_var(x), x),
    lambda x: T._from_square(x),
    lambda x: T._from_multiply(T._from_var(x)),
    lambda x: NLExpr(x),
    lambda x: NLExpr._from_constant(x),
])
def test_builders_refuse_what_is_not_a_tree(xy, build):
    with pytest.raises(TypeError):
        build(xy[0])


def test_trees_are_immutable(xy):
    tree = T._from_plus(T._from_var(xy[0]))
    for name in ("op", "children", "value"):
        with pytest.raises(AttributeError):
            setattr(tree, name, None)
    with pytest.raises(TypeError):
        T()


def test_linear_and_quadratic_terms(xy):
    x, y = xy
    le = 2 * x + y - 3
    assert [str(t) for t in T._linexpr_terms(le)] == ["(multiply 2.0 x)", "y", "-3.0"]
    assert str(T._from_linexpr(le)) == "(plus (multiply 2.0 x) y -3.0)"
    assert str(T._from_linexpr(LinExpr(x))) == "x"        # one term stands for itself
    assert str(T._from_linexpr(LinExpr())) == "(plus)"    # none: the empty sum
    q = 3 * x * y + x * x + x
    assert [str(t) for t in T._quadexpr_terms(q)] == ["(multiply 3.0 (multiply x y))",
                                                      "(square x)"]


@pytest.mark.parametrize("make, text", [
    (lambda x, y: 2.0, "2.0"),
    (lambda x, y: x, "x"),
    (lambda x, y: x + 1, "(plus x 1.0)"),
    (lambda x, y: x * y - y, "(plus (multiply -1.0 y) (multiply x y))"),
    (lambda x, y: QuadExpr(), "(plus)"),
    (lambda x, y: NLExpr(T._from_square(T._from_var(y))), "(square y)"),
])
def test_coerce_to_exprtree(xy, make, text):
    tree = NLExpr._coerce_to_exprtree(make(*xy))
    assert isinstance(tree, T) and str(tree) == text


def test_coerce_refuses_other_objects(xy):
    for bad in ("x", None, [1.0], np.array([1.0])):
        with pytest.raises(TypeError):
            NLExpr._coerce_to_exprtree(bad)


def test_trees_do_not_hold_on_to_expressions(xy):
    x, y = xy
    le = 2 * x + 1
    tree = NLExpr._coerce_to_exprtree(le)
    le._mul(5.0)
    le.coeffs.append(1.0)
    le.vars.append(y)
    assert str(tree) == "(plus (multiply 2.0 x) 1.0)"


def test_nlexpr_holds_the_very_tree(xy):
    x, _ = xy
    tree = T._from_var(x)
    e = NLExpr(tree)
    assert e._root is tree and isinstance(e, GenExpr)
    copy = e.copy()
    other = T._from_constant(1.0)
    copy._root = other
    assert e._root is tree and copy._root is other
    with pytest.raises(TypeError):
        e._root = 1.0
    assert NLExpr(tree=tree)._root is tree


def test_nlexpr_builders(xy):
    x, y = xy
    assert str(NLExpr._from_var(x)) == "x"
    assert str(NLExpr._from_constant(2)) == "2" and NLExpr._from_constant(2)._root.value == 2
    a, b = NLExpr._from_var(x), NLExpr._from_constant(1.5)
    assert str(NLExpr._from_plus(a, b)) == "(plus x 1.5)"
    assert NLExpr._from_plus(a, b)._root.children == (a._root, b._root)
    assert str(NLExpr._from_plus()) == "(plus)"


def test_deep_trees_print_and_free(xy):
    tree = T._from_var(xy[0])
    for _ in range(100000):
        tree = T._from_plus(tree, T._from_constant(1.0))
    assert str(tree).count("(plus") == 100000
    del tree


@pytest.mark.parametrize("make", [
    lambda x: T._from_var(x), lambda x: NLExpr._from_var(x),
])
def test_trees_are_no_sequences_to_numpy(xy, make):
    obj = make(xy[0])
    arr = np.array(obj)
    assert arr.shape == () and arr[()] is obj


def test_genexpr_subclass_with_its_own_init(xy):
    x, _ = xy

    def __init__(self, nlearr):
        self._nlearr = nlearr

    MNLExpr = type("MNLExpr", (GenExpr,), {"__init__": __init__, "__array_priority__": 100})
    f = MNLExpr(np.array([NLExpr._from_var(x)], dtype=object))
    assert f._nlearr.shape == (1,)
    assert not hasattr(GenExpr, "__array_ufunc__") and not hasattr(GenExpr, "__array__")
    # y == f(x): the variable side builds the description, never declines
    tc = x == f
    assert isinstance(tc, TempConstr) and tc._lhs is x and tc._sense == "=" and tc._rhs is f
    # everything else with it is left to the array side
    le = x + 1
    assert type(x).__le__(x, f) is NotImplemented and type(x).__add__(x, f) is NotImplemented
    assert type(le).__eq__(le, f) is NotImplemented
