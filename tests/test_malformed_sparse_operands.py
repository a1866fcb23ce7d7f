"""Matrix operands whose data do not fit their shape are refused with
ValueError: sparse ones whose stored indices lie outside their shape before
SciPy's compiled conversions would follow them (LIL, DOK and DIA ones
before SciPy converts them), dense ones that report a shape other than their
data's before a product is laid out by it, and either kind whose shape
changes between reads before a walk leaves its data. A sparse operand is
read once: what reads differently a second time (a property, an attribute's
__array__, a tuple subclass's items) is walked as it was read, and the
format it reports is never read. Python code that runs after the read (a key
of the operand's dictionary, an import, the collector, a value's __float__,
another thread) and changes the operand meanwhile changes nothing that is
walked: an operation gives the result of the operand as its read saw it, or
refuses it as malformed, and never crashes."""

import builtins
import gc
import math
import operator
import re
import sys
import threading
import time
import types

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
from tarnexpy import _coretest, _toolbox
from tarnexpy._arrayexpr import MNLExpr
from lying_shapes import lying
from scipy_features import set_coo_index, set_dok_entry


class Refused(Exception):
    pass


def reporting_format(S, claim):
    """S as an instance of a subclass of its class whose `format` reports
    `claim` once made, or raises Refused for the claim Refused."""

    class Claiming(type(S)):
        @property
        def format(self):
            if "_armed" not in self.__dict__:
                return super().format
            if claim is Refused:
                raise Refused("format refused")
            return claim

    out = Claiming(S)
    out._armed = True
    return out


def counting(shape, fmt):
    """The matrix 1, 2, 3, ... of `shape` in C order, in format `fmt`."""
    return sp.csr_matrix(np.arange(1.0, 1.0 + math.prod(shape)).reshape(shape)).asformat(fmt)


def broken(fmt, shape=(2, 3), claim=None):
    """A sparse matrix of `fmt` with one index out of range, so far out that
    following it faults (for DIA, far more diagonals of values than
    offsets); with a claim, one that reports the format `claim`
    (reporting_format)."""
    m = counting(shape, fmt)
    if claim is not None:
        m = reporting_format(m, claim)
    far = 1 << 30
    if fmt == "lil":
        m.rows[0][0] = far
    elif fmt == "dok":
        set_dok_entry(m, (0, far), 1.0)
    elif fmt == "dia":
        m.data = np.ones((1 << 16, m.data.shape[1]))
    else:
        (m.col if fmt == "coo" else m.indices)[0] = far
    return m


@pytest.fixture
def world():
    """Variables of one model: x of shape (2, 3), X of (3, 3), v of (3,)."""
    m = tx.Model()
    w = types.SimpleNamespace(x=m.addMVar((2, 3)), X=m.addMVar((3, 3)), v=m.addMVar(3))
    m.update()
    yield w
    m.dispose()


# Each operation takes the world and S, which makes the sparse operand of
# the shape it is given: S() has the shape of x, S((3, 3)) of X.
OPERATIONS = {
    "expr+S": lambda w, S: (2 * w.x) + S(),
    "S+expr": lambda w, S: S() + (2 * w.x),
    "S-x": lambda w, S: w.x.__rsub__(S()),
    "expr*S": lambda w, S: (2 * w.x) * S(),
    "x*S": lambda w, S: w.x * S(),
    "S*x": lambda w, S: S() * w.x,
    "quad*S": lambda w, S: (w.x * w.x) * S(),
    "expr/S": lambda w, S: (2 * w.x) / S(),
    "x/S": lambda w, S: w.x / S(),
    "quad/S": lambda w, S: (w.x * w.x) / S(),
    "S/x": lambda w, S: S() / w.x,
    "S/expr": lambda w, S: S() / (2 * w.x),
    "S/quad": lambda w, S: S() / (w.x * w.x),
    "expr+=S": lambda w, S: (2 * w.x).__iadd__(S()),
    "expr*=S": lambda w, S: (2 * w.x).__imul__(S()),
    "expr/=S": lambda w, S: (2 * w.x).__itruediv__(S()),
    "S@x": lambda w, S: S() @ w.x.T,
    "x@S": lambda w, S: w.x @ S((3, 2)),
    "x[0]@S": lambda w, S: w.x[0] @ S((3, 2)),  # the compact product
}


def with_quadpart(v, Q):
    """The compact form of v @ v with the part v @ Q @ v added."""
    q = tx.MQuadExpr._from_quadfun(v, np.eye(3), v)
    q._add_quadpart(v, Q, v)
    return q


# Products with a (3, 3) matrix Q = S((3, 3)).
MATRIX_OPERATIONS = {
    "expr@Q": lambda w, S: (2 * w.X) @ S((3, 3)),
    "Q@expr": lambda w, S: S((3, 3)) @ (2 * w.X),
    "quad@Q": lambda w, S: (w.X * w.X) @ S((3, 3)),
    "Q@quad": lambda w, S: S((3, 3)) @ (w.X * w.X),
    "quadfun-full": lambda w, S: tx.MQuadExpr._from_quadfun_full(
        w.X, S((3, 3)), w.X, tx.MLinExpr.zeros((3, 3))),
    "x@Q": lambda w, S: w.X @ S((3, 3)),
    "Q@x": lambda w, S: S((3, 3)) @ w.X,
    "v-expr@Q": lambda w, S: (2 * w.v) @ S((3, 3)),  # the compact product
    "v@Q": lambda w, S: w.v @ S((3, 3)),
    "quadfun": lambda w, S: tx.MQuadExpr._from_quadfun(w.v, S((3, 3)), w.v),
    "affine": lambda w, S: tx.MLinExpr._from_compact_affine_expr(x_left=w.v, A=S((3, 3))),
    "add-quadpart": lambda w, S: with_quadpart(w.v, S((3, 3))),
}
# Products of nonlinear arrays, which convert a dense matrix to trees by
# its data.
NONLINEAR_PRODUCTS = {
    "nl@Q": lambda w, S: MNLExpr._from_mvar(w.X) @ S((3, 3)),
    "Q@nl": lambda w, S: S((3, 3)) @ MNLExpr._from_mvar(w.X),
}
# The shared conversion of the compact builders, to CSR of float64 values,
# and the toolbox's kernels of the nonlinear products, called directly.
CELLS = np.arange(1.0, 7.0).reshape(2, 3).astype(object)
CONVERSIONS = {
    "to_csr": lambda w, S: _coretest.to_csr_float64(S()),
    "cells@Q-kernel": lambda w, S: _toolbox._sparse_right_matmul_kernel(
        CELLS, S((3, 3)), f_multiply=operator.mul, f_sum=sum),
    "Q@cells-kernel": lambda w, S: _toolbox._sparse_left_matmul_kernel(
        S((3, 3)), CELLS.T, f_multiply=operator.mul, f_sum=sum),
}
EVERY_OPERATION = {**OPERATIONS, **MATRIX_OPERATIONS, **NONLINEAR_PRODUCTS, **CONVERSIONS}
# The products that read the matrix's shape before converting it and walk
# the converted data cell by cell.
WALKED = ["expr@Q", "Q@expr", "quad@Q", "Q@quad", "quadfun-full"]
CLAIMS = {"own": None, "dok": "dok", "raising": Refused}
FORMATS = ["csr", "csc", "coo", "bsr", "lil", "dok", "dia"]
REFUSAL = "^malformed "
# SciPy's own division by an operand it does not know converts a DOK or LIL
# matrix first (S / x asks S before x): such rows never reach our code.
SCIPY_DIVIDES_FIRST = {("S/x", "dok"), ("S/expr", "dok"), ("S/quad", "dok"),
                       ("S/x", "lil"), ("S/expr", "lil"), ("S/quad", "lil")}


def ours(ops, formats):
    """The (operation, format) pairs whose operand reaches our code."""
    return [pytest.param(ops[name], fmt, id=f"{name}-{fmt}")
            for name in ops for fmt in formats if (name, fmt) not in SCIPY_DIVIDES_FIRST]


def refused():
    """The refusal of a malformed operand, whatever format it reports (which
    is never read)."""
    return pytest.raises(ValueError, match=REFUSAL)


def outcome(run):
    """What run() gives, to compare across operands: its result's repr (a
    sparse result's as a dense array), or "refused" for the malformed-matrix
    refusal. Anything else it raises propagates."""
    try:
        out = run()
    except ValueError as e:
        if re.match(REFUSAL, str(e)):
            return "refused"
        raise
    return repr(out.toarray() if sp.issparse(out) else out)


# The DOK rows were refused before too, in SciPy's words: its own tocoo()
# makes new arrays of the dictionary's entries, which its COO constructor
# checks against the shape. The refusal must be ours.
@pytest.mark.filterwarnings("ignore:Chained matrix multiplications")
@pytest.mark.parametrize("claim", CLAIMS.values(), ids=CLAIMS.keys())
@pytest.mark.parametrize("op, fmt", ours(EVERY_OPERATION, FORMATS))
def test_malformed_sparse_operands_are_refused(world, fmt, claim, op):
    with refused():
        op(world, lambda shape=(2, 3): broken(fmt, shape, claim))


# (Not CSC: one pointer per stored column would take a quarter gigabyte.)
@pytest.mark.parametrize("fmt", ["csr", "coo", "bsr"])
@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_sparse_operands_that_report_another_shape_than_they_store_are_refused(
        world, fmt, op):
    # SciPy lays its results out by the reported shape and walks the stored
    # one, whose rows here reach far beyond the reported ones.
    def narrowed(shape=(2, 3)):
        rows = shape[0]
        S = sp.csr_matrix((np.ones(rows), np.zeros(rows, dtype=np.int32), np.arange(rows + 1)),
                          shape=(rows, 1 << 26)).asformat(fmt)

        class Narrow(type(S)):
            @property
            def shape(self):
                return shape

        return Narrow(S)

    with pytest.raises(ValueError, match="stores shape"):
        op(world, narrowed)


@pytest.mark.parametrize("op", MATRIX_OPERATIONS.values(), ids=MATRIX_OPERATIONS.keys())
def test_dense_operands_whose_shape_lies_are_refused(world, op):
    Q = lying(np.arange(1.0, 5.0).reshape(2, 2))
    message = r"malformed dense array of shape \(3, 3\): its data has shape \(2, 2\)"
    with pytest.raises(ValueError, match=message):
        op(world, lambda shape: Q)


@pytest.mark.parametrize("lies", [1, 2, 3])
@pytest.mark.parametrize("kind", ["dense", "csr"])
@pytest.mark.parametrize("name", WALKED)
def test_walks_follow_the_data_when_the_shape_changes_between_reads(world, kind, lies, name):
    # Whichever read plans the product and whichever the conversion makes,
    # the walk stays inside the data.
    Q = np.arange(1.0, 5.0).reshape(2, 2)
    Q = lying(Q if kind == "dense" else sp.csr_matrix(Q), lies)
    with pytest.raises(ValueError):
        MATRIX_OPERATIONS[name](world, lambda shape: Q)


def with_changing_property(fmt, shape=(2, 3), dtype=float):
    """A sound sparse matrix of `fmt` whose `indices` is a property that
    reads as stored the first time and, at every later read, with one index
    so far out of range that following it faults."""
    S = counting(shape, fmt).astype(dtype)
    bad = S.indices.copy()
    bad[0] = 1 << 30

    class Changing(type(S)):
        @property
        def indices(self):
            own = self.__dict__
            if not own.get("_armed"):
                return own["_indices"]
            own["_reads"] = own.get("_reads", 0) + 1
            return own["_indices"] if own["_reads"] == 1 else bad

        @indices.setter
        def indices(self, value):
            self.__dict__["_indices"] = value

    out = Changing(S)
    out._armed = True
    return out


class TwoFaced:
    """An array-like whose __array__ gives `first` once and `later` after."""

    def __init__(self, first, later):
        self.arrays = [first, later]

    def __array__(self, dtype=None, copy=None):
        out = self.arrays[0]
        self.arrays = self.arrays[-1:]
        return out if dtype is None else out.astype(dtype)


def with_two_faced_indices(fmt, shape=(2, 3), dtype=float):
    """A sound sparse matrix of SciPy's own class whose column indices are an
    object whose __array__ gives them as stored once, then with one far out
    of range."""
    S = counting(shape, fmt).astype(dtype)
    good = (S.col if fmt == "coo" else S.indices).copy()
    bad = good.copy()
    bad[0] = 1 << 30
    if fmt == "coo":
        set_coo_index(S, col=TwoFaced(good, bad))
    else:
        S.indices = TwoFaced(good, bad)
    return S


class IteratesOtherwise(tuple):
    """A shape whose items say one thing and whose iteration another: NumPy
    allocates by the items, SciPy's compiled conversions walk by what
    unpacking the tuple gives."""

    def __iter__(self):
        return iter(self.walked)


def with_two_faced_shape(fmt, shape=(2, 3), dtype=float):
    """A sound sparse matrix of SciPy's own class whose stored shape iterates
    as `shape` and holds the items (1, 1)."""
    S = counting(shape, fmt).astype(dtype)
    lie = IteratesOtherwise((1,) * len(shape))
    lie.walked = tuple(shape)
    S._shape = lie
    return S


SECOND_READS = {
    "property": (with_changing_property, ["csr", "csc", "bsr"]),
    "__array__": (with_two_faced_indices, ["csr", "csc", "coo", "bsr"]),
    "shape-items": (with_two_faced_shape, ["csr", "csc", "coo", "bsr"]),
}
SECOND_READ_CASES = [(name, fmt) for name, (_, fmts) in SECOND_READS.items() for fmt in fmts]


@pytest.mark.filterwarnings("ignore:Chained matrix multiplications")
@pytest.mark.parametrize("read, fmt", SECOND_READ_CASES)
@pytest.mark.parametrize("op", EVERY_OPERATION.values(), ids=EVERY_OPERATION.keys())
def test_sparse_operands_are_walked_as_they_were_read(world, read, fmt, op):
    # SciPy's compiled conversions read the arrays again: they are handed a
    # matrix made of what the one read took.
    make = SECOND_READS[read][0]
    expected = outcome(lambda: op(world, lambda shape=(2, 3): counting(shape, fmt)))
    assert outcome(lambda: op(world, lambda shape=(2, 3): make(fmt, shape))) == expected


# Values other than float64 take the nonlinear products past their native
# walk to the toolbox's kernel, which converts the matrix again.
@pytest.mark.parametrize("dtype", [np.int64, np.float32, np.bool_])
@pytest.mark.parametrize("read, fmt", SECOND_READ_CASES)
@pytest.mark.parametrize("op", ["nl@Q", "Q@nl"])
def test_nonlinear_products_walk_matrices_of_any_values_as_read(world, read, fmt, op, dtype):
    make = SECOND_READS[read][0]
    product = NONLINEAR_PRODUCTS[op]
    expected = repr(product(world, lambda shape: counting(shape, fmt).astype(dtype)))
    assert repr(product(world, lambda shape: make(fmt, shape, dtype))) == expected


# These rows passed as soon as they were written, on the read they test: the
# layout is the class's (the first of SciPy's own classes along the MRO), and
# an operand of a subclass never reaches SciPy. It gets a new matrix of
# SciPy's own class over the arrays read (CSR, CSC, COO, BSR), over one
# snapshot of the rows (LIL) or of the items (DOK) or of the diagonals
# (DIA).
@pytest.mark.filterwarnings("ignore:Chained matrix multiplications")
@pytest.mark.parametrize("claim", [Refused, "dok"], ids=["raising", "dok"])
@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("op", EVERY_OPERATION.values(), ids=EVERY_OPERATION.keys())
def test_the_format_a_sparse_operand_reports_is_never_read(world, fmt, claim, op):
    expected = outcome(lambda: op(world, lambda shape=(2, 3): counting(shape, fmt)))
    assert outcome(lambda: op(world, lambda shape=(2, 3): reporting_format(
        counting(shape, fmt), claim))) == expected


# ---- operands changed after their read ----------------------------------------------

class Moments:
    """The moments at which Python code of one kind runs, counted from the
    making of an operand on; at the moment `at` the operand's change runs,
    once."""

    def __init__(self):
        self.arm(None, None)

    def arm(self, at, change):
        self.count, self.at, self.change = 0, at, change

    def __call__(self):
        self.count += 1
        if self.count == self.at:
            self.change()


@pytest.fixture
def moments():
    """Moments that the operand itself makes."""
    return Moments()


@pytest.fixture
def at_imports(monkeypatch):
    """Moments: every import, through builtins.__import__."""
    moments = Moments()
    real = builtins.__import__

    def hooked(*args, **kwargs):
        moments()
        return real(*args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", hooked)
    return moments


@pytest.fixture
def at_collections():
    """Moments: every collection, one starting at nearly every allocation of
    an object the collector tracks."""
    moments = Moments()

    def started(phase, info):
        if phase == "start":
            moments()

    thresholds = gc.get_threshold()
    gc.callbacks.append(started)
    gc.set_threshold(1)
    yield moments
    gc.set_threshold(*thresholds)
    gc.callbacks.remove(started)


class Colliding:
    """A key whose hash is `name`'s: looking `name` up in a dictionary that
    holds it compares the two, which is a moment."""

    def __init__(self, name, moment):
        self.name, self.moment = name, moment

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.moment()
        return False


# The methods that SciPy's readers of a matrix look up on it; a method is
# looked up in the instance's dictionary too.
SCIPY_METHODS = ["toarray", "tocsr", "tocsc", "tocoo", "asformat", "astype", "copy"]


def with_colliding_keys(S, moment):
    """S whose dictionary holds a key colliding with each of SCIPY_METHODS."""
    for name in SCIPY_METHODS:
        S.__dict__[Colliding(name, moment)] = None
    return S


class Convertible:
    """A value that __float__ converts to `value`, which is a moment."""

    def __init__(self, value, moment):
        self.value, self.moment = value, moment

    def __float__(self):
        self.moment()
        return self.value


def with_convertible_values(S, moment):
    """A LIL matrix S whose values are Convertible, of the same values."""
    for row in S.data:
        row[:] = [Convertible(value, moment) for value in row]
    return S


# Each way in: the fixture of its moments, and what the operand is made to
# make them itself.
WAYS = {
    "lookup": ("moments", with_colliding_keys),
    "import": ("at_imports", lambda S, moment: S),
    "collection": ("at_collections", lambda S, moment: S),
    "conversion": ("moments", with_convertible_values),
}


def far_index(S):
    """One stored index written far out of range, in place."""
    (S.col if S.format == "coo" else S.indices)[0] = 1 << 30


def rebound_index(S):
    """The index array replaced by a copy with one index far out of range."""
    if S.format == "coo":
        col = S.col.copy()
        col[0] = 1 << 30
        set_coo_index(S, col=col)
    else:
        indices = S.indices.copy()
        indices[0] = 1 << 30
        S.indices = indices


def backwards_indptr(S):
    """The last line made to end before it starts. SciPy's walks of the lines
    then give a matrix that S never was, or write past the arrays they
    sized by the pointers' end."""
    S.indptr[-1] = 1


def lists_holding(value):
    """The lists that hold `value`: the operand's own and any copy of them."""
    return [holder for holder in gc.get_referrers(value) if type(holder) is list]


def grown_last_row(S):
    """Every list that holds the last row's first value grown by far more
    values than the row has indices."""
    for values in lists_holding(S.data[-1][0]):
        values.extend([0.0] * (1 << 16))


def cleared_first_row(S):
    """Every list that holds the first row's first value emptied."""
    for values in lists_holding(S.data[0][0]):
        values.clear()


CHANGES = {
    "far": far_index,
    "rebound": rebound_index,
    "backwards": backwards_indptr,
    "grown": grown_last_row,
    "cleared": cleared_first_row,
}


def later_changes(way, changes, formats):
    return [(way, fmt, change) for fmt in formats for change in changes
            if not (change == "backwards" and fmt == "coo")]


LATER_CHANGE_CASES = [
    # A key of the operand's dictionary whose __eq__ runs as SciPy looks up
    # a method of a matrix that is the operand itself.
    *later_changes("lookup", ["far", "rebound", "backwards"], ["csr", "csc", "coo"]),
    # An import after the read: the nonlinear products look their callbacks
    # and the toolbox up.
    *later_changes("import", ["rebound", "backwards"], ["csr", "csc", "coo"]),
    # The collector's callbacks, where an allocation starts a collection
    # (3.10 and 3.11; later, at the next bytecode).
    *later_changes("collection", ["far", "backwards"], ["csr", "csc", "coo"]),
    # SciPy's flattening of a LIL matrix converts each value into an array
    # sized by the row lengths it compared before.
    *later_changes("conversion", ["grown", "cleared"], ["lil"]),
]


@pytest.mark.filterwarnings("ignore:Chained matrix multiplications")
@pytest.mark.parametrize("way, fmt, change, op", [
    pytest.param(way, fmt, change, EVERY_OPERATION[name], id=f"{name}-{way}-{fmt}-{change}")
    for way, fmt, change in LATER_CHANGE_CASES for name in EVERY_OPERATION
    if (name, fmt) not in SCIPY_DIVIDES_FIRST])
def test_sparse_operands_changed_after_their_read_are_walked_as_read(
        request, world, way, fmt, change, op):
    # One run for each moment of the kind `way` that the operation runs
    # through, the operand changed at that moment: the read saw it before
    # the change (the honest result) or after (the refusal).
    fixture, install = WAYS[way]
    moments = request.getfixturevalue(fixture)

    def run(at):
        def make(shape=(2, 3)):
            S = install(counting(shape, fmt), moments)
            moments.arm(at, lambda: CHANGES[change](S))
            return S

        return outcome(lambda: op(world, make))

    honest = outcome(lambda: op(world, lambda shape=(2, 3): counting(shape, fmt)))
    assert run(None) == honest
    for at in range(1, moments.count + 1):
        assert run(at) in (honest, "refused"), f"changed at moment {at}"


@pytest.fixture
def frequent_switches():
    """Threads switched every 0.1 ms rather than every 5."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    yield
    sys.setswitchinterval(interval)


def switch_point():
    """A call of a Python function, where the interpreter may switch threads."""


@pytest.mark.parametrize("op", ["x*S", "S*x", "x@S", "nl@Q", "Q@nl", "quadfun", "to_csr",
                                "cells@Q-kernel"])
def test_sparse_operands_that_another_thread_rewrites_are_walked_as_read(
        world, frequent_switches, op):
    # Another thread writes one stored index of each operand far out of
    # range and back, in place, again and again, while the operation runs
    # over and over for a second.
    operands = {}

    def make(shape=(2, 3)):
        return operands.setdefault(shape, counting(shape, "csr"))

    honest = outcome(lambda: EVERY_OPERATION[op](world, make))
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            for S in list(operands.values()):
                stored = S.indices[2]
                S.indices[2] = 10**6
                switch_point()
                S.indices[2] = stored
                switch_point()

    seen = set()
    thread = threading.Thread(target=rewrite)
    thread.start()
    try:
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            seen.add(outcome(lambda: EVERY_OPERATION[op](world, make)))
    finally:
        stop.set()
        thread.join()
    assert seen <= {honest, "refused"}
