"""Element arrays whose `shape` claims other dimensions than their data
hold: MVar(arr), MLinExpr(cells), MQuadExpr(qearr=cells, ...) and
MNLExpr(cells) keep an ndarray subclass as it is, so its `shape` property
is what every reader of the shape sees. The native walks index the data
they read: a product refuses an operand whose data does not have the
dimensions it was planned by, or plans from the data, and no other walk
leaves the data either."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
from lying_shapes import claiming
from tarnexpy._arrayexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from tarnexpy._nucleus import NLExpr, _ExprTree as T

LONG = 200000  # far past the data, so that a walk by the claim leaves the heap


@pytest.fixture
def world():
    m = tx.Model()
    X = m.addMVar((2, 2))
    W = m.addMVar((3, 2))
    m.update()
    m._setsolution("X", [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0])

    class World:
        pass

    w = World()
    w.model, w.X, w.W = m, X, W
    yield w
    m.dispose()


def linear_cells(w):
    return (2 * w.X + 1)._learr


def quadratic_cells(w):
    q = MQuadExpr._from_mvar_times_mvar(w.X, w.X, force_full=True)
    q += 3 * w.X
    return q._qearr


def nonlinear_cells(w):
    cells = np.empty((2, 2), dtype=object)
    for pos in np.ndindex(2, 2):
        tree = T._from_divide(T._from_var(w.X._vararr[pos]), T._from_constant(2.0))
        cells[pos] = NLExpr(tree)
    return cells


def quadratic(w, claim):
    # The constructor compares the shapes of its two arrays, and so refuses
    # arrays that lie: they are bound after it, as code that rebinds them can.
    q = MQuadExpr(qearr=quadratic_cells(w), ndle=MLinExpr(linear_cells(w)))
    q._qearr = claiming(q._qearr, claim)
    q._ndle._learr = claiming(q._ndle._learr, claim)
    return q


# Each kind: the array of its class over the (2, 2) data of the world, its
# element array claiming `claim`.
KINDS = {
    "MVar": lambda w, claim: MVar(claiming(w.X._vararr, claim)),
    "MLinExpr": lambda w, claim: MLinExpr(claiming(linear_cells(w), claim)),
    "MQuadExpr": quadratic,
    "MNLExpr": lambda w, claim: MNLExpr(claiming(nonlinear_cells(w), claim)),
}

# The products with the lying operand on the right (its claim (2, LONG)) or
# on the left (its claim (LONG, 2)), the other operand fitting the claim.
PRODUCTS = {
    "dense@": lambda w, lie: np.ones((3, 2)) @ lie((2, LONG)),
    "sparse@": lambda w, lie: sp.csr_matrix(np.ones((3, 2))) @ lie((2, LONG)),
    "mvar@": lambda w, lie: w.W @ lie((2, LONG)),
    "expr@": lambda w, lie: (2 * w.W) @ lie((2, LONG)),
    "@dense": lambda w, lie: lie((LONG, 2)) @ np.ones((2, 3)),
    "@sparse": lambda w, lie: lie((LONG, 2)) @ sp.csr_matrix(np.ones((2, 3))),
    "@mvar": lambda w, lie: lie((LONG, 2)) @ w.W.T,
    "@expr": lambda w, lie: lie((LONG, 2)) @ (2 * w.W.T),
}

REFUSED = r"malformed (variable|expression) array of shape \((2, 200000|200000, 2)\): " \
          r"its data has shape \(2, 2\)"


@pytest.mark.filterwarnings("ignore:Chained matrix multiplications")
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("product", PRODUCTS)
def test_products_refuse_or_follow_the_data(world, kind, product):
    lie = lambda claim: KINDS[kind](world, claim)  # noqa: E731
    try:
        got = PRODUCTS[product](world, lie)
    except ValueError as e:
        assert re.search(REFUSED, str(e)), str(e)
        return
    # Planned from the data: the product of the data, whatever the claim.
    honest = lambda claim: KINDS[kind](world, None)  # noqa: E731
    expected = PRODUCTS[product](world, honest)
    assert got.shape == expected.shape
    assert repr(got) == repr(expected)


def constraint(w, e):
    if isinstance(e, MNLExpr):
        return w.model.addConstr(w.X == e)
    return w.model.addConstr(e <= 0)


def nonlinear(e):
    if isinstance(e, MNLExpr):
        return e
    name = {MVar: "_from_mvar", MLinExpr: "_from_mlinexpr", MQuadExpr: "_from_mquadexpr"}
    return getattr(MNLExpr, name[type(e)])(e)


def assign_first(e):
    e[0] = e[1]


EXPRS = ("MLinExpr", "MQuadExpr")

# Walks other than the products, each over one lying array, and the kinds
# that have it.
WALKS = {
    "sum": (lambda w, e: e.sum(axis=0), KINDS),
    "sum-all": (lambda w, e: e.sum(), KINDS),
    "e+1": (lambda w, e: e + 1, KINDS),
    "e*2": (lambda w, e: e * 2, KINDS),
    "e*array": (lambda w, e: e * np.arange(1.0, 5.0).reshape(2, 2), KINDS),
    "e+array": (lambda w, e: e + np.arange(1.0, 5.0).reshape(2, 2), KINDS),
    "e+X": (lambda w, e: e + w.X, KINDS),
    "e*X": (lambda w, e: e * w.X, KINDS),
    "e+e": (lambda w, e: e + e, KINDS),
    "-e": (lambda w, e: -e, KINDS),
    "e[0]": (lambda w, e: e[0], KINDS),
    "repr": (lambda w, e: repr(e), KINDS),
    "nonlinear": (lambda w, e: nonlinear(e), KINDS),
    "constraint": (lambda w, e: constraint(w, e), KINDS),
    "X": (lambda w, e: e.X, ["MVar"]),
    "lb=": (lambda w, e: setattr(e, "lb", np.zeros(e.shape)), ["MVar"]),
    "e+=1": (lambda w, e: e.__iadd__(1), EXPRS),
    "e+=array": (lambda w, e: e.__iadd__(np.ones((2, 2))), EXPRS),
    "e*=2": (lambda w, e: e.__imul__(2), EXPRS),
    "e*=array": (lambda w, e: e.__imul__(np.ones((2, 2))), EXPRS),
    "e[0]=e[1]": (lambda w, e: assign_first(e), EXPRS),
    "copy": (lambda w, e: e.copy(), EXPRS),
    "getValue": (lambda w, e: e.getValue(), EXPRS),
}

CLAIMS = {"longer": (2, LONG), "same-size": (4, 1), "shorter": (2,)}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("claim", CLAIMS.values(), ids=CLAIMS.keys())
@pytest.mark.parametrize("kind, walk", [
    (kind, walk) for walk, (_, kinds) in WALKS.items() for kind in kinds])
def test_other_walks_stay_inside_the_data(world, kind, walk, claim):
    # Each either works on the data or is refused: by the fit of the walk,
    # by NumPy's own calls (which plan from their data) or by the class's
    # invariants.
    e = KINDS[kind](world, claim)
    try:
        WALKS[walk][0](world, e)
    except (ValueError, IndexError, AssertionError):
        pass


@pytest.mark.parametrize("side", ["x", "y"])
def test_quadratic_form_refuses_variables_whose_shape_lies(world, side):
    lying = KINDS["MVar"](world, (2, 3))
    x, y = (lying, world.X) if side == "x" else (world.X, lying)
    Q = np.arange(1.0, 7.0).reshape(3, 2) if side == "x" else np.ones((2, 2))
    with pytest.raises(ValueError, match=r"malformed variable array of shape \(2, 3\): "
                                         r"its data has shape \(2, 2\)"):
        MQuadExpr._from_quadfun(x, Q, y)


def test_cells_of_a_replaced_factory_are_walked_by_their_data(world, monkeypatch):
    real = MQuadExpr._zeros_full

    def cells_of_another_shape(cls, shape):
        cells = real((4,))._qearr
        return cls(qearr=claiming(cells, tuple(shape)), ndle=MLinExpr.zeros(shape))

    monkeypatch.setattr(MQuadExpr, "_zeros_full", classmethod(cells_of_another_shape))
    with pytest.raises(ValueError):  # NumPy's, broadcasting the variables to the data
        MQuadExpr._from_mvar_times_mvar(world.X, world.X, force_full=True)
