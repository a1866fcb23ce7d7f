"""Arrays whose `shape` claims other dimensions than their data hold.

Element arrays: MVar(arr), MLinExpr(cells) and MNLExpr(cells) keep an
ndarray subclass as it is, so its `shape` property is what every reader of
the shape sees. Operands: an ndarray subclass handed to an operation.

Every walk goes by the data: a walk planned by a shape holds the claim
against the data once, where it reads the array, and refuses a lie with
ValueError "malformed <what> of shape <claim>: its data has shape <data>";
any other walk gives what it gives over an honest array of the same data.

Every dense operand is used by its data, the one array that was read: an
ndarray subclass's own operators (np.matrix's `*`, a wrapping
__array_wrap__) never compute a result, and a masked array with a masked
entry is refused, naming the entry, where its data would reveal what the
mask hides.
"""

import re
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
from lying_shapes import claiming
from tarnexpy._arrayexpr import MLinExpr, MNLExpr, MQuadExpr, MVar, hstack
from tarnexpy._nucleus import NLExpr, _ExprTree as T

LONG = 200000  # far past the data, so that a walk by the claim leaves the heap


def make_world():
    m = tx.Model()
    X = m.addMVar((2, 2))
    W = m.addMVar((3, 2))
    m.update()
    m._setsolution("X", [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0])

    class World:
        pass

    w = World()
    w.model, w.X, w.W = m, X, W
    return w


@pytest.fixture
def world():
    w = make_world()
    yield w
    w.model.dispose()


@pytest.fixture
def twin():
    """A world of its own, made alike, for the honest run of a walk."""
    w = make_world()
    yield w
    w.model.dispose()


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
    # The constructor holds its arrays' shapes against their data, and so
    # refuses arrays that lie: they are bound after it, as code that rebinds
    # them can.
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


def lower_bounds(w, e):
    e.lb = np.full((2, 2), 3.0)
    w.model.update()
    return w.X.LB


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
    "lb=": (lower_bounds, ["MVar"]),
    "e+=1": (lambda w, e: e.__iadd__(1), EXPRS),
    "e+=array": (lambda w, e: e.__iadd__(np.ones((2, 2))), EXPRS),
    "e*=2": (lambda w, e: e.__imul__(2), EXPRS),
    "e*=array": (lambda w, e: e.__imul__(np.ones((2, 2))), EXPRS),
    "e[0]=e[1]": (lambda w, e: assign_first(e), EXPRS),
    "copy": (lambda w, e: e.copy(), EXPRS),
    "getValue": (lambda w, e: e.getValue(), EXPRS),
}

CLAIMS = {"longer": (2, LONG), "same-size": (4, 1), "shorter": (2,)}


def held_cells(e):
    """The text of the cells that e's element arrays hold, in the order of
    their data."""
    arrays = [e.__dict__.get(name) for name in ("_vararr", "_learr", "_qearr", "_nlearr")]
    if isinstance(e, MQuadExpr):
        arrays.append(e._ndle._learr)
    return [[str(cell) for cell in np.asarray(a).flat] for a in arrays if a is not None]


def outcome(e, result):
    """What a walk over e gave, as data to compare: after an update in place
    the cells e holds, else the result's class, shape and text, or its
    values."""
    if result is None or result is e:
        return held_cells(e)
    if isinstance(result, str):
        return result
    if isinstance(result, np.ndarray):
        return result.shape, result.tolist()
    return type(result).__name__, result.shape, repr(result)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("claim", CLAIMS.values(), ids=CLAIMS.keys())
@pytest.mark.parametrize("kind, walk", [
    (kind, walk) for walk, (_, kinds) in WALKS.items() for kind in kinds])
def test_other_walks_stay_inside_the_data(world, twin, kind, walk, claim):
    e = KINDS[kind](world, claim)
    try:
        got = outcome(e, WALKS[walk][0](world, e))
    except ValueError as error:
        refused = r"malformed (variable|expression) array of shape %s: its data has shape " \
                  r"\(2, 2\)" % re.escape(str(claim))
        assert re.fullmatch(refused, str(error)), str(error)
        return
    honest = KINDS[kind](twin, None)
    assert got == outcome(honest, WALKS[walk][0](twin, honest))


@pytest.fixture
def line():
    """Three variables x of a model, and a second vector of four whose
    variable array claims (10,)."""
    m = tx.Model()
    x, v = m.addMVar(3), m.addMVar(4)
    m.update()
    yield x, MVar(claiming(v._vararr, (10,)))
    m.dispose()


def full(e):
    e._convert_to_full()
    return e


# Expressions of shape (3,) in each form, and updates of them in place by
# an operand whose data (2, 3) the claim (3,) would fit into them: a walk of
# the data checked by the claim adds or scales each cell twice.
IN_PLACE_TARGETS = {
    "linear-compact": lambda x: 2 * x + 1,
    "linear-full": lambda x: full(2 * x + 1),
    "quadratic-compact": lambda x: x * x + 1,
    "quadratic-full": lambda x: full(x * x + 1),
}
IN_PLACE = {
    "e+=B": lambda e, B: e.__iadd__(B),
    "e*=B": lambda e, B: e.__imul__(B),
    "e[...]=B": lambda e, B: e.__setitem__(Ellipsis, B),
}


# Operands that an update in place must refuse before it writes anything,
# and the start of the refusal.
REFUSED_UPDATES = {
    "shape-lies": (lambda: claiming(np.full((2, 3), 2.0), (3,)),
                   r"^malformed dense array of shape \(3,\): its data has shape \(2, 3\)$"),
    "masked-entry": (lambda: np.ma.masked_array([2.0, HIDDEN, 2.0], mask=[0, 1, 0]),
                     r"^masked array has a masked entry at position \(1,\)"),
}


@pytest.mark.parametrize("update", IN_PLACE.values(), ids=IN_PLACE.keys())
@pytest.mark.parametrize("target", IN_PLACE_TARGETS.values(), ids=IN_PLACE_TARGETS.keys())
@pytest.mark.parametrize("operand, refusal", REFUSED_UPDATES.values(), ids=REFUSED_UPDATES.keys())
def test_updates_in_place_refuse_before_writing(line, target, update, operand, refusal):
    x, _ = line
    e = target(x)
    before = repr(full(e.copy()))
    with pytest.raises(ValueError, match=refusal):
        update(e, operand())
    assert repr(full(e.copy())) == before


def wide():
    return claiming(np.full((2, 3), 2.0), (3,))


def spread():
    return claiming(np.full(1, 2.0), (2, 3))


# Operations on x that lay out their result, or choose its form, by the
# shape of an array operand: its claim would fit x where its data does not,
# or the other way round. Each with the claim and the data's shape.
LAID_OUT_BY_OPERAND = {
    "x*B": (lambda x: x * wide(), (3,), (2, 3)),
    "B*x": (lambda x: wide() * x, (3,), (2, 3)),
    "e*B": (lambda x: (2 * x + 1) * wide(), (3,), (2, 3)),
    "q*B": (lambda x: (x * x + 1) * wide(), (3,), (2, 3)),
    "x**B": (lambda x: x ** spread(), (2, 3), (1,)),
    "e**B": (lambda x: (2 * x + 1) ** spread(), (2, 3), (1,)),
    "nl**B": (lambda x: x.nl ** spread(), (2, 3), (1,)),
    "x.LB=B": (lambda x: setattr(x, "LB", claiming(np.full((1, 3), 2.0), (3,))), (3,), (1, 3)),
}


@pytest.mark.parametrize("op, claim, data", LAID_OUT_BY_OPERAND.values(),
                         ids=LAID_OUT_BY_OPERAND.keys())
def test_operations_laid_out_by_an_operand_refuse_one_whose_shape_lies(line, op, claim, data):
    x, _ = line
    message = f"malformed dense array of shape {claim}: its data has shape {data}"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        op(x)


# The compact paths of a vector, and the description a comparison makes.
VECTOR_WALKS = {
    "x+1": lambda v: v + 1,
    "2*x": lambda v: 2 * v,
    "x/2": lambda v: v / 2,
    "dense@x": lambda v: np.ones((2, 10)) @ v,
    "sparse@x": lambda v: sp.csr_matrix(np.ones((2, 10))) @ v,
    "x@x": lambda v: v @ v,
    "x<=1": lambda v: v <= 1,
    "x+x": lambda v: v + v,
}


@pytest.mark.parametrize("walk", VECTOR_WALKS.values(), ids=VECTOR_WALKS.keys())
def test_a_vector_whose_shape_lies_is_refused_where_it_is_read(line, walk):
    _, lying_vector = line
    with pytest.raises(ValueError, match=r"^malformed variable array of shape \(10,\): "
                                         r"its data has shape \(4,\)$"):
        walk(lying_vector)


@pytest.mark.parametrize("linear_claim", [(4, 1), None], ids=["both-lie", "cells-lie"])
def test_the_quadratic_constructor_refuses_arrays_whose_shape_lies(world, linear_claim):
    with pytest.raises(ValueError, match=r"^malformed expression array of shape \(4, 1\): "
                                         r"its data has shape \(2, 2\)$"):
        MQuadExpr(qearr=claiming(quadratic_cells(world), (4, 1)),
                  ndle=MLinExpr(claiming(linear_cells(world), linear_claim)))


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
        q = real((4,))
        q._qearr = claiming(q._qearr, tuple(shape))
        q._ndle = MLinExpr.zeros(shape)
        return q

    monkeypatch.setattr(MQuadExpr, "_zeros_full", classmethod(cells_of_another_shape))
    # NumPy's own error, broadcasting the variables (2, 2) to the data (4,).
    with pytest.raises(ValueError) as numpy_own:
        np.broadcast_to(np.empty((2, 2), dtype=object), (4,))
    with pytest.raises(ValueError, match=f"^{re.escape(str(numpy_own.value))}$"):
        MQuadExpr._from_mvar_times_mvar(world.X, world.X, force_full=True)


# ---- operands whose own operators are not their data's -------------------------------------


class Rewrapping(np.ndarray):
    """An array whose results NumPy hands back as np.zeros(7), whatever they are."""

    def __array_wrap__(self, arr, context=None, return_scalar=False):
        return np.zeros(7)


def assign_all(e, B):
    e[...] = B
    return e


# Operations on the world's (2, 2) arrays with a dense (2, 2) operand B.
DENSE_OPERATIONS = {
    "X*B": lambda w, B: w.X * B,
    "B*X": lambda w, B: B * w.X,
    "e*B": lambda w, B: (2 * w.X + 1) * B,
    "B*e": lambda w, B: B * (2 * w.X + 1),
    "q*B": lambda w, B: (w.X * w.X + 1) * B,
    "nl*B": lambda w, B: w.X.nl * B,
    "X+B": lambda w, B: w.X + B,
    "X-B": lambda w, B: w.X - B,
    "B-X": lambda w, B: B - w.X,
    "X/B": lambda w, B: w.X / B,
    "B/X": lambda w, B: B / w.X,
    "X**B": lambda w, B: w.X ** B,
    "nl+B": lambda w, B: w.X.nl + B,
    "B@X": lambda w, B: B @ w.X,
    "X@B": lambda w, B: w.X @ B,
    "e+=B": lambda w, B: full(2 * w.X + 1).__iadd__(B),
    "e-=B": lambda w, B: full(2 * w.X + 1).__isub__(B),
    "e*=B": lambda w, B: full(2 * w.X + 1).__imul__(B),
    "q+=B": lambda w, B: full(w.X * w.X + 1).__iadd__(B),
    "e[...]=B": lambda w, B: assign_all(full(2 * w.X + 1), B),
    "hstack": lambda w, B: hstack((2 * w.X, B)),
    "quadfun": lambda w, B: MQuadExpr._from_quadfun(w.X[0], B, w.X[1]),
}


def described(result):
    return type(result).__name__, result.shape, repr(result)


# Subclasses read as their data: np.matrix (whose `*` is the matrix
# product), Rewrapping, and masked arrays without a masked entry.
AS_THEIR_DATA = {
    "matrix": np.asmatrix,
    "array_wrap": lambda B: B.view(Rewrapping),
    "masked-none": lambda B: np.ma.masked_array(B, mask=False),
    "masked-nomask": np.ma.asarray,
}


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("make", AS_THEIR_DATA.values(), ids=AS_THEIR_DATA.keys())
@pytest.mark.parametrize("op", DENSE_OPERATIONS.values(), ids=DENSE_OPERATIONS.keys())
def test_dense_operands_are_used_by_their_data(world, op, make):
    B = np.arange(1.0, 5.0).reshape(2, 2)
    assert described(op(world, make(B))) == described(op(world, B))


HIDDEN = -999.0
MASKED_ENTRY = (r"^masked array has a masked entry at position \(1, 0\): "
                r"fill it first with \.filled\(value\)$")


def with_masked_entry():
    return np.ma.masked_array([[1.0, 2.0], [HIDDEN, 4.0]], mask=[[0, 0], [1, 0]])


# Beyond the operations: the comparisons, which the model lays out later,
# and the power of an array (np.matrix's `**` is its own matrix power).
MASKED_USES = dict(DENSE_OPERATIONS, **{
    "B**X": lambda w, B: B ** w.X,
    "X<=B": lambda w, B: w.X <= B,
    "X==B": lambda w, B: w.X == B,
    "e>=B": lambda w, B: (2 * w.X + 1) >= B,
    "q<=B": lambda w, B: (w.X * w.X) <= B,
})


@pytest.mark.parametrize("use", MASKED_USES.values(), ids=MASKED_USES.keys())
def test_masked_entries_are_refused_where_the_operand_is_read(world, use):
    with pytest.raises(ValueError, match=MASKED_ENTRY):
        use(world, with_masked_entry())


def test_dense_weights_rewritten_by_another_thread_are_read_once():
    # NumPy copies into an array without holding the interpreter lock: while
    # w @ x counts the nonzero weights and then gathers them, another thread
    # turns half of them to zero and back. The product is of the weights as
    # its one pass met them, or refused; never more entries than it counted.
    n = 1 << 18
    m = tx.Model()
    try:
        x = m.addMVar(n)
        m.update()
        ones, half = np.ones(n), np.tile([1.0, 0.0], n // 2)
        w = ones.copy()
        stop = threading.Event()

        def rewrite():
            while not stop.is_set():
                np.copyto(w, half)
                np.copyto(w, ones)

        thread = threading.Thread(target=rewrite)
        thread.start()
        try:
            end = time.monotonic() + 1.0
            while time.monotonic() < end:
                try:
                    e = w @ x
                except ValueError as error:
                    assert str(error) == "the dense matrix changed while it was read"
                    continue
                (part, _), = e._matmulparts
                assert part.nnz in range(n // 2, n + 1) and np.all(part.data == 1.0)
        finally:
            stop.set()
            thread.join()
    finally:
        m.dispose()
