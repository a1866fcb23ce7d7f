"""Operations that run Python code midway (an operand's conversion, an
attribute read, a finalizer) keep alive what they have read and write
nothing into a cell after releasing what it held. The faults these tests
catch are reads and writes of freed memory: the sanitized run of the suite
reports them; a plain run may only show wrong results. The code run midway
also finds the cyclic collector as the user left it."""

import gc
import operator

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
from tarnexpy._arrayexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from tarnexpy._nucleus import LinExpr


@pytest.fixture
def doomed():
    """doomed(shape) -> (e, vandal): e is a full MLinExpr of `shape` over a
    model of its own, whose cells are the only holders of their variables;
    vandal() empties every cell's lists and disposes the model, which frees
    those variables."""
    models = []

    def make(shape):
        m = tx.Model()
        models.append(m)
        n = int(np.prod(shape))
        cells = np.empty(n, dtype=object)
        for i in range(n):
            pair = [m.addVar(name=f"d{2 * i}"), m.addVar(name=f"d{2 * i + 1}")]
            cells[i] = LinExpr([1.0, 2.0], pair) + float(i)
        m.update()

        def vandal():
            for cell in cells:
                cell.vars.clear()
                cell.coeffs.clear()
            m.dispose()
            gc.collect()

        return MLinExpr(cells.reshape(shape)), vandal

    yield make
    for m in models:
        m.dispose()


@pytest.fixture
def other_vars():
    """Variables of a model that stays alive: an MVar of shape (2, 2)."""
    m = tx.Model()
    arr = np.empty(4, dtype=object)
    arr[:] = [m.addVar(name=f"y{i}") for i in range(4)]
    m.update()
    yield arr.reshape(2, 2)
    m.dispose()


class Number:
    """A matrix entry that runs a hook when converted to float."""

    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __float__(self):
        self.hook()
        return self.value


def hooked_dense(values, hook):
    """An object array equal to `values` whose first entry runs `hook`."""
    out = values.astype(object)
    out.flat[0] = Number(float(values.flat[0]), hook)
    return out


class IndptrHook(sp.csr_matrix):
    """A CSR matrix that runs a hook when its row pointers are read, as a
    conversion reads them."""

    hook = None

    @property
    def indptr(self):
        if self.hook:
            self.hook()
        return self.__dict__["_indptr"]

    @indptr.setter
    def indptr(self, value):
        self.__dict__["_indptr"] = value


class VarsHook(MVar):
    """An MVar that runs a hook when its variable array is read, once armed
    (its shape is read without the hook)."""

    _hook = None

    @property
    def _vararr(self):
        if self._hook:
            self._hook()
        return self.__dict__["_vararr"]

    @property
    def shape(self):
        return self.__dict__["_vararr"].shape


M = np.array([[1.0, 0.0], [3.0, -1.0]])

# Each case: (the text of the product made without the hook, the product
# made with it). Nothing made without the hook is kept: it would hold the
# variables.


def e_times_dense(e, vandal, y):
    return repr(e @ M), lambda: e @ hooked_dense(M, vandal)


def dense_times_e(e, vandal, y):
    return repr(M @ e), lambda: hooked_dense(M, vandal) @ e


def mvar_operand(reflected):
    def case(e, vandal, y):
        x = VarsHook(y)
        expected = repr(x @ e if reflected else e @ x)
        x._hook = vandal
        return expected, lambda: x @ e if reflected else e @ x
    return case


def e_times_expression(e, vandal, y):
    cells = np.empty(4, dtype=object)
    cells[:] = [LinExpr([1.0], [v]) for v in y.flat]
    f = MLinExpr(cells.reshape(2, 2))
    expected = repr(e @ f)
    f._learr[0, 0].coeffs[0] = Number(1.0, vandal)  # the right operand is read second
    return expected, lambda: e @ f


PRODUCTS = {
    "e@D": e_times_dense,
    "D@e": dense_times_e,
    "e@x": mvar_operand(False),
    "x@e": mvar_operand(True),
    "e@f": e_times_expression,
}


@pytest.mark.parametrize("case", PRODUCTS.values(), ids=PRODUCTS.keys())
def test_full_products_hold_the_variables_they_read(doomed, other_vars, case):
    e, vandal = doomed((2, 2))
    expected, hostile = case(e, vandal, other_vars)
    result = hostile()
    # The cells were read before the hook emptied them: the product is that
    # of the cells as read, with every variable still alive.
    assert [len(c.vars) for c in e._learr.flat] == [0] * 4
    assert repr(result) == expected


@pytest.mark.parametrize("values", [M, M.astype(np.int64)], ids=["float", "int"])
@pytest.mark.parametrize("product", [operator.matmul, lambda e, S: S @ e], ids=["e@S", "S@e"])
def test_a_sparse_operand_runs_its_code_where_it_is_read_before_the_cells(
        doomed, values, product):
    # A sparse operand is read once, at the product's gate, and nothing of
    # it runs later: the product is that of the cells as the hook left them.
    e, vandal = doomed((2, 2))
    constants = MLinExpr(np.array([LinExpr() + float(i) for i in range(4)]).reshape(2, 2))
    expected = repr(product(constants, IndptrHook(values)))
    S = IndptrHook(values)
    S.hook = vandal
    result = product(e, S)
    assert [len(c.vars) for c in e._learr.flat] == [0] * 4
    assert repr(result) == expected


class ReplacesCells:
    """A coefficient whose finalizer replaces every cell of an expression,
    freeing the cells it held."""

    def __init__(self, target):
        self.target = target

    def __float__(self):
        return 1.0

    def __del__(self):
        fresh = np.empty(self.target.shape, dtype=object)
        fresh[...] = [LinExpr() + 9.0 for _ in range(fresh.size)]
        self.target._learr[...] = fresh
        gc.collect()


def test_assignment_writes_a_cell_before_releasing_its_old_terms(doomed):
    e, _ = doomed((3,))
    f, _ = doomed((2,))
    e._learr[0].coeffs[0] = ReplacesCells(e)
    e[0:2] = f
    # The finalizer ran while the first cell was written: the later write
    # went into the cell it put in place.
    assert all(type(c) is LinExpr for c in e._learr.flat)
    assert [c.constant for c in e._learr.flat] == [9.0, 1.0, 9.0]


@pytest.fixture
def at_result_array(monkeypatch):
    """at_result_array(op, hook): op() with hook() run inside the last
    numpy.empty call that op makes (that of its result), counted on a dry
    run of dry_op()."""

    real_empty = np.empty

    def run(dry_op, op, hook):
        calls = []

        def counting(*args, **kwargs):
            calls.append(None)
            if len(calls) == last:
                hook()
            return real_empty(*args, **kwargs)

        last = 0
        monkeypatch.setattr(np, "empty", counting)
        dry_op()
        last, calls[:] = len(calls), []
        assert last > 0
        return op()

    return run


# Operations whose result cells are built item by item from a full
# expression's cells (the sum reads both operands' cells).
ITEM_BUILDS = {
    "e*2": lambda e, f: e * 2.0,
    "e+f": lambda e, f: e + f,
}


@pytest.mark.parametrize("op", ITEM_BUILDS.values(), ids=ITEM_BUILDS.keys())
def test_items_are_checked_after_the_result_array_is_made(doomed, at_result_array, op):
    e, _ = doomed((3,))
    f, _ = doomed((3,))
    e_dry, f_dry = e.copy(), f.copy()

    def numbers_in_place():
        e._learr[...] = 1.5  # frees the cells
        gc.collect()

    # The cells as they are when the result is built are numbers: the
    # operation refuses them as it refuses any array of numbers for cells.
    with pytest.raises(TypeError, match="expected LinExpr, got float"):
        at_result_array(lambda: op(e_dry, f_dry), lambda: op(e, f), numbers_in_place)


@pytest.fixture
def collect_at_next_allocation():
    """collect_at_next_allocation(finalizer): the next tracked object made
    after the call (one not taken from a free list) starts a collection
    that runs finalizer()."""
    threshold = gc.get_threshold()
    alive = []

    class Garbage:
        def __init__(self, finalizer):
            self.finalizer, self.cycle = finalizer, self

        def __del__(self):
            self.finalizer()

    def arm(finalizer):
        gc.set_threshold(100000)  # nothing collected while the garbage is made
        gc.collect()
        alive.append([[] for _ in range(10)])  # counted, and kept
        Garbage(finalizer)
        gc.set_threshold(1)  # set without making an object

    yield arm
    gc.set_threshold(*threshold)
    gc.collect()


def test_tree_terms_are_copied_whole_while_a_collection_may_run(
        monkeypatch, collect_at_next_allocation):
    from tarnexpy import _arrayexpr
    from tarnexpy._nucleus import _ExprTree

    m = tx.Model()
    x, y = m.addMVar(2), m.addMVar(30)
    m.update()
    # Elements of 31 terms: their tuple is never one from the free lists.
    q = x * x + np.ones((2, 30)) @ y + 1.0
    expected = repr(_arrayexpr.MNLExpr._from_mquadexpr(q))
    handed_out = []

    def empty_all():
        for terms in handed_out:
            terms.clear()

    class Trees:
        """The tree factories, handing out lists that a finalizer empties
        as the next tracked object is made."""

        _from_plus = staticmethod(_ExprTree._from_plus)

        @staticmethod
        def _linexpr_terms(le):
            handed_out.append(list(_ExprTree._linexpr_terms(le)))
            return handed_out[-1]

        @staticmethod
        def _quadexpr_terms(qe):
            terms = _ExprTree._quadexpr_terms(qe)
            collect_at_next_allocation(empty_all)
            return terms

    monkeypatch.setattr(_arrayexpr, "_ExprTree", Trees)
    # Each element's terms as the factories handed them out.
    assert repr(_arrayexpr.MNLExpr._from_mquadexpr(q)) == expected
    m.dispose()


# ---- the collector as the user left it --------------------------------------


class Midway:
    """User code that an operation runs midway: each call records whether
    the collector is enabled, and switches it off when `switch_off` is set."""

    def __init__(self):
        self.seen, self.switch_off = [], False

    def __call__(self):
        self.seen.append(gc.isenabled())
        if self.switch_off:
            gc.disable()


@pytest.fixture
def midway():
    enabled = gc.isenabled()
    yield Midway()
    (gc.enable if enabled else gc.disable)()


def nothing():
    pass


def linear_cells(x, hook, defer=False):
    """A full MLinExpr over x whose second cell holds a coefficient that runs
    `hook` as it converts; with `defer`, that cell defers to another
    expression (cont_ref), so that it is copied, scaled and added by its own
    methods."""
    e = MLinExpr._from_mvar(x, True) + 1.0
    cell = e._learr[1]
    cell.coeffs[0] = Number(2.0, hook)
    if defer:
        cell.cont_ref = LinExpr(0.0)
    return e


def quadratic_cells(x, y, hook, defer=False):
    """The same for a full MQuadExpr over x * y."""
    q = MQuadExpr._from_mvar_times_mvar(x, y, force_full=True)
    cell = q._qearr[1]
    cell.coeffs[0] = Number(2.0, hook)
    if defer:
        cell.cont_ref = 0.0 * x._vararr[0] * y._vararr[0]
    return q


class RootHook:
    """An element of an MNLExpr whose tree runs a hook as it is read."""

    def __init__(self, tree, hook):
        self.tree, self.hook = tree, hook

    @property
    def _root(self):
        self.hook()
        return self.tree


def nonlinear_with_hooked_root(x, hook):
    f = MNLExpr._from_mvar(x)
    f._nlearr[1] = RootHook(f._nlearr[1]._root, hook)
    return f


def nonlinear_with_linear_cell(x, hook):
    f = MNLExpr._from_mvar(x)
    f._nlearr[1] = linear_cells(x, hook)._learr[1]
    return f


class Finalized:
    """An item whose release runs a hook."""

    def __init__(self, hook):
        self.hook = hook

    def __del__(self):
        self.hook()


def times_into_factory_cells(x, y, hook):
    """x * y in full form, into the cells of a replaced
    MQuadExpr._zeros_full whose second cell holds a term already: writing
    that cell releases the term."""
    real = vars(MQuadExpr)["_zeros_full"]

    def zeros_full(cls, shape):
        q = real.__get__(None, cls)(shape)
        cell = q._qearr[1]
        cell.coeffs.append(Finalized(hook))
        cell.vars1.append(x._vararr[0])
        cell.vars2.append(y._vararr[0])
        return q

    MQuadExpr._zeros_full = classmethod(zeros_full)
    try:
        return MQuadExpr._from_mvar_times_mvar(x, y, force_full=True)
    finally:
        MQuadExpr._zeros_full = real


A = np.array([2.0, 3.0])

# Operations whose cells are built in bulk, each running the hook from
# within its loop: by a coefficient's conversion, or by the cell's own
# _mul, copy() or + (which convert it), or by a tree read through an
# attribute, or by the finalizer of a term that a write releases.
BULK_OPS = {
    "e*A": lambda x, y, h: linear_cells(x, h) * A,
    "e*=2": lambda x, y, h: operator.imul(linear_cells(x, h), 2.0),
    "e*=2 by _mul": lambda x, y, h: operator.imul(linear_cells(x, h, True), 2.0),
    "e+f by copy()": lambda x, y, h: linear_cells(x, h, True) + linear_cells(y, nothing),
    "e+A by copy()": lambda x, y, h: linear_cells(x, h, True) + A,
    "e.copy()": lambda x, y, h: linear_cells(x, h, True).copy(),
    "q*=2": lambda x, y, h: operator.imul(quadratic_cells(x, y, h), 2.0),
    "q*=A": lambda x, y, h: operator.imul(quadratic_cells(x, y, h), A),
    "q*=2 by _mul": lambda x, y, h: operator.imul(quadratic_cells(x, y, h, True), 2.0),
    "q+r by +": lambda x, y, h: quadratic_cells(x, y, h, True) + quadratic_cells(y, x, nothing),
    "q.copy()": lambda x, y, h: quadratic_cells(x, y, h, True).copy(),
    "q+e by copy()": lambda x, y, h: quadratic_cells(x, y, h, True) + linear_cells(y, nothing),
    "nl(e)": lambda x, y, h: MNLExpr._from_mlinexpr(linear_cells(x, h)),
    "nl(q)": lambda x, y, h: MNLExpr._from_mquadexpr(quadratic_cells(x, y, h)),
    "f+D": lambda x, y, h: MNLExpr._from_mvar(x) + hooked_dense(A, h),
    "f+g by _root": lambda x, y, h: nonlinear_with_hooked_root(x, h) + MNLExpr._from_mvar(y),
    "f.sum()": lambda x, y, h: nonlinear_with_linear_cell(x, h).sum(),
    "x*y releasing a factory's term": times_into_factory_cells,
}


@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
@pytest.mark.parametrize("op", BULK_OPS.values(), ids=BULK_OPS.keys())
def test_code_run_midway_finds_the_collector_as_left(make_mvar, midway, op, enabled):
    x, y = make_mvar((2,)), make_mvar((2,))
    (gc.enable if enabled else gc.disable)()
    op(x, y, midway)
    assert midway.seen and set(midway.seen) == {enabled}
    assert gc.isenabled() is enabled


@pytest.mark.parametrize("op", BULK_OPS.values(), ids=BULK_OPS.keys())
def test_collector_switched_off_midway_stays_off(make_mvar, midway, op):
    x, y = make_mvar((2,)), make_mvar((2,))
    gc.enable()
    midway.switch_off = True
    op(x, y, midway)
    assert midway.seen and not gc.isenabled()
