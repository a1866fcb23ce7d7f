"""MVar operators: every operation hands the variables to the expression
class whose kind the result has; values are checked on a set solution."""

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
from arith_world import assert_nonlinear, watch_handovers
from tarnexpy._arrayexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from tarnexpy._nucleus import LinExpr


@pytest.fixture
def world(model):
    """Six variables of values 1..6 and the MVars over them."""
    m = model
    xs = [m.addVar() for _ in range(6)]
    m.update()
    values = np.arange(1.0, 7.0)
    m._setsolution("X", values.tolist())
    arr = np.empty(6, dtype=object)
    arr[:] = xs

    class World:
        model = m

        def mvar(self, shape, start=0):
            n = int(np.prod(shape))
            return MVar(np.roll(arr, -start)[:n].reshape(shape))

        def value(self, v):
            return v.getValue() if hasattr(v, "getValue") else v.X

    return World()


@pytest.fixture
def nonlinear(monkeypatch):
    """The hand-overs of variables through MNLExpr._from_mvar."""
    return watch_handovers(monkeypatch, "_from_mvar")


SHAPES = [(3,), (2, 3), ()]


@pytest.mark.parametrize("shape, form", [((3,), True), ((1, 3), True), ((2, 3), False), ((), True)])
def test_toexpr_form_follows_the_shape(world, shape, form):
    x = world.mvar(shape)
    e = x._toexpr()
    assert type(e) is MLinExpr and e.shape == shape and e._is_compact is form
    assert np.array_equal(e.getValue(), x.X)


OTHERS = {
    "number": lambda w, shape: 2.5,
    "array": lambda w, shape: np.arange(6.0)[: int(np.prod(shape))].reshape(shape) + 0.5,
    "var": lambda w, shape: w.mvar(()).item(),
    "linexpr": lambda w, shape: LinExpr(2.0, w.mvar(()).item()) + 1.0,
    "mvar": lambda w, shape: w.mvar(shape, start=1),
    "mlinexpr": lambda w, shape: w.mvar(shape, start=2) * 3.0 + 1.0,
}


def value_of(w, other):
    if isinstance(other, (MVar, tx.Var)):
        return other.X
    if hasattr(other, "getValue"):
        return other.getValue()
    return np.asarray(other, dtype=float)


@pytest.mark.parametrize("kind", OTHERS)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("op, expected", [
    (lambda x, o: x + o, lambda a, b: a + b),
    (lambda x, o: o + x, lambda a, b: b + a),
    (lambda x, o: x - o, lambda a, b: a - b),
    (lambda x, o: o - x, lambda a, b: b - a),
], ids=["add", "radd", "sub", "rsub"])
def test_sums_and_differences(world, kind, shape, op, expected):
    x = world.mvar(shape)
    other = OTHERS[kind](world, shape)
    got = op(x, other)
    assert type(got) is MLinExpr
    assert np.allclose(got.getValue(), expected(x.X, value_of(world, other)))
    assert x._vararr.shape == shape  # the handle is untouched


@pytest.mark.parametrize("x_shape, a_shape, compact", [
    ((3,), (3,), True), ((), (5,), True), ((3,), (2, 3), False), ((1, 3), (3, 1), False),
    ((), (2, 2, 1), False),
])
@pytest.mark.parametrize("reflected", [False, True])
def test_products_with_arrays_keep_the_compact_form_where_the_shape_allows(
        world, x_shape, a_shape, compact, reflected):
    x = world.mvar(x_shape)
    A = np.arange(1.0, 1.0 + np.prod(a_shape)).reshape(a_shape)
    got = A * x if reflected else x * A
    assert type(got) is MLinExpr and got._is_compact is compact
    assert got.shape == np.broadcast_shapes(x_shape, a_shape)
    assert np.allclose(got.getValue(), A * x.X)


@pytest.mark.parametrize("reflected", [False, True])
def test_products_with_numbers_and_sparse_matrices(world, reflected):
    x = world.mvar((2, 3))
    S = sp.csr_matrix(np.array([[0.0, 2.0, 0.0], [1.0, 0.0, 3.0]]))
    for other, expected in [(2, 2 * x.X), (-0.5, -0.5 * x.X), (S, S.toarray() * x.X)]:
        got = other * x if reflected else x * other
        assert type(got) is MLinExpr and np.allclose(got.getValue(), expected)


@pytest.mark.parametrize("shapes, result", [(((3,), (3,)), (3,)), (((3,), (2, 3)), (2, 3))])
def test_product_of_two_variable_arrays_is_quadratic(world, shapes, result):
    x, y = world.mvar(shapes[0]), world.mvar(shapes[1], start=3)
    for got, expected in [(x * y, x.X * y.X), (y * x, y.X * x.X)]:
        assert type(got) is MQuadExpr and got.shape == result
        assert np.allclose(got.getValue(), expected)
    with pytest.raises(ValueError):
        world.mvar((2,)) * world.mvar((3,))


def test_unary_operators(world):
    x = world.mvar((3,))
    assert +x is x
    neg = -x
    assert type(neg) is MLinExpr and np.array_equal(neg.getValue(), -x.X)
    assert np.array_equal(x.X, [1.0, 2.0, 3.0])


def test_in_place_forms_rebind_the_name(world):
    x = world.mvar((3,))
    y = x
    y += 1
    assert type(y) is MLinExpr and y is not x and type(x) is MVar
    assert np.array_equal(y.getValue(), x.X + 1)


def test_division(world, nonlinear):
    x = world.mvar((2, 3))
    assert np.allclose((x / 4).getValue(), (x * 0.25).getValue())
    A = np.arange(1.0, 7.0).reshape(2, 3)
    assert np.allclose((x / A).getValue(), x.X / A)
    assert_nonlinear(1 / x, "divide", 1, nonlinear[-1].made)
    S = sp.csr_matrix(A)
    assert_nonlinear(x.__rtruediv__(S), "divide", A, nonlinear[-1].made)
    assert len(nonlinear) == 2 and all(handed.source is x for handed in nonlinear)
    with pytest.raises(TypeError):
        [1, 2] / world.mvar((2,))


@pytest.mark.parametrize("exponent", [2, 2.0, np.array(2.0), np.array([2]), np.float64(2.0)])
def test_squares(world, exponent):
    x = world.mvar((3,))
    got = x ** exponent
    assert type(got) is MQuadExpr and got.shape == (3,)
    assert np.allclose(got.getValue(), x.X ** 2)


def test_square_by_a_2d_one_element_array_takes_its_shape(world):
    got = world.mvar((3,)) ** np.array([[2.0]])
    assert type(got) is MQuadExpr and got.shape == (1, 3)


@pytest.mark.parametrize("exponent", [3, 0.5, -1, np.array([2.0, 2.0]), "var-array"])
def test_other_powers_are_nonlinear(world, nonlinear, exponent):
    x = world.mvar((2,))
    if isinstance(exponent, str):
        # An object array holding a variable compares truthy with 2 no more:
        # handed over as a power, whose exponents must be numbers.
        with pytest.raises(TypeError):
            x ** np.array([world.mvar(()).item()], dtype=object)
        assert nonlinear[-1].source is x
        return
    assert_nonlinear(x ** exponent, "pow", nonlinear[-1].made, exponent)
    assert_nonlinear(2 ** x, "pow", 2, nonlinear[-1].made)
    assert len(nonlinear) == 2 and all(handed.source is x for handed in nonlinear)
    with pytest.raises(TypeError):
        pow(x, 2, 5)


def test_matrix_products(world):
    x = world.mvar((3,))
    A = np.arange(6.0).reshape(2, 3)
    left, right = A @ x, x @ A.T
    assert type(left) is MLinExpr and np.allclose(left.getValue(), A @ x.X)
    assert type(right) is MLinExpr and np.allclose(right.getValue(), x.X @ A.T)
    S = sp.csr_matrix(A)
    assert np.allclose((S @ x).getValue(), A @ x.X)
    q = x @ world.mvar((3,), start=3)
    assert type(q) is MQuadExpr and np.isclose(q.getValue(), x.X @ np.arange(4.0, 7.0))
    for bad in (lambda: x @ 3, lambda: 3 @ x):
        with pytest.raises(ValueError, match="Input operand does not have enough dimensions"):
            bad()
    with pytest.raises(TypeError):
        x @ [1.0, 2.0, 3.0]


def test_nl_is_a_new_nonlinear_array_each_time(world, nonlinear):
    x = world.mvar((2,))
    f = x.nl
    assert type(f) is MNLExpr and f is nonlinear[-1].made and nonlinear[-1].source is x
    assert [(c._root.op, c._root.value) for c in f._nlearr] == [("var", v) for v in x._vararr]
    assert x.nl is not f and x.nl._nlearr[0] is not f._nlearr[0]


def test_constraint_of_a_matrix_product_enters_the_model(world):
    x = world.mvar((3,))
    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]]))
    c = world.model.addConstr(A @ x <= np.array([4.0, 5.0]), name="row")
    world.model.update()
    assert c.shape == (2,) and np.array_equal(c.RHS, [4.0, 5.0])
    world.model._setsolution("Pi", [0.5, -1.0])
    assert np.array_equal(c.Pi, [0.5, -1.0])
