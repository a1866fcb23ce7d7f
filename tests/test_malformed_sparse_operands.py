"""Matrix operands whose data do not fit their shape are refused with
ValueError: sparse ones whose stored indices lie outside their shape before
SciPy's compiled conversions would follow them, dense ones that report a
shape other than their data's before a product is laid out by it, and
either kind whose shape changes between reads before a walk leaves its
data; and sparse ones whose index arrays read differently a second time are
walked as they were checked."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
from lying_shapes import lying


class Refused(Exception):
    pass


def claiming(S, claim):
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


def broken(fmt, shape=(2, 3), claim=None):
    """A sparse matrix of `fmt` with one index out of range, so far out that
    following it faults; with a claim, one that reports the format `claim`
    (claiming)."""
    m = sp.csr_matrix(np.arange(1.0, 1.0 + math.prod(shape)).reshape(shape)).asformat(fmt)
    if claim is not None:
        m = claiming(m, claim)
    (m.col if fmt == "coo" else m.indices)[0] = 1 << 30
    return m


@pytest.fixture
def world():
    m = tx.Model()
    x = m.addMVar((2, 3))
    m.update()
    yield m, x
    m.dispose()


OPERATIONS = {
    "expr+S": lambda x, S: (2 * x) + S(),
    "S+expr": lambda x, S: S() + (2 * x),
    "S-x": lambda x, S: x.__rsub__(S()),
    "expr*S": lambda x, S: (2 * x) * S(),
    "x*S": lambda x, S: x * S(),
    "S*x": lambda x, S: S() * x,
    "quad*S": lambda x, S: (x * x) * S(),
    "expr/S": lambda x, S: (2 * x) / S(),
    "x/S": lambda x, S: x / S(),
    "quad/S": lambda x, S: (x * x) / S(),
    "S/x": lambda x, S: S() / x,
    "S/expr": lambda x, S: S() / (2 * x),
    "S/quad": lambda x, S: S() / (x * x),
    "expr+=S": lambda x, S: (2 * x).__iadd__(S()),
    "expr*=S": lambda x, S: (2 * x).__imul__(S()),
    "expr/=S": lambda x, S: (2 * x).__itruediv__(S()),
    "S@x": lambda x, S: S() @ x.T,
    "x@S": lambda x, S: x @ S((3, 2)),
    "x[0]@S": lambda x, S: x[0] @ S((3, 2)),  # the compact product
}
CLAIMS = {"own": None, "dok": "dok", "raising": Refused}
FORMATS = ["csr", "csc", "coo", "bsr"]


def refused(claim):
    """The refusal of a malformed operand that reports the format `claim`:
    a format that raises fails the operation where SciPy's conversion would
    read it, and is never read where no conversion would."""
    kinds = (ValueError, Refused) if claim is Refused else ValueError
    return pytest.raises(kinds, match="malformed|index|format refused")


@pytest.mark.parametrize("claim", CLAIMS.values(), ids=CLAIMS.keys())
@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_malformed_sparse_operands_are_refused(world, fmt, claim, op):
    m, x = world
    with refused(claim):
        op(x, lambda shape=(2, 3): broken(fmt, shape, claim))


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

    m, x = world
    with pytest.raises(ValueError, match="stores shape"):
        op(x, narrowed)


@pytest.fixture
def square():
    m = tx.Model()
    X = m.addMVar((3, 3))
    v = m.addMVar(3)
    m.update()
    yield X, v
    m.dispose()


MATRIX_OPERATIONS = {
    "expr@Q": lambda X, v, Q: (2 * X) @ Q,
    "Q@expr": lambda X, v, Q: Q @ (2 * X),
    "quad@Q": lambda X, v, Q: (X * X) @ Q,
    "Q@quad": lambda X, v, Q: Q @ (X * X),
    "quadfun-full": lambda X, v, Q: tx.MQuadExpr._from_quadfun_full(
        X, Q, X, tx.MLinExpr.zeros((3, 3))),
    "x@Q": lambda X, v, Q: X @ Q,
    "Q@x": lambda X, v, Q: Q @ X,
    "v-expr@Q": lambda X, v, Q: (2 * v) @ Q,  # the compact product
    "v@Q": lambda X, v, Q: v @ Q,
    "quadfun": lambda X, v, Q: tx.MQuadExpr._from_quadfun(v, Q, v),
    "affine": lambda X, v, Q: tx.MLinExpr._from_compact_affine_expr(x_left=v, A=Q),
    "add-quadpart": lambda X, v, Q: (v * v).sum()._add_quadpart(v, Q, v),
}
# The products that read the matrix's shape before converting it and walk
# the converted data cell by cell.
WALKED = ["expr@Q", "Q@expr", "quad@Q", "Q@quad", "quadfun-full"]


@pytest.mark.parametrize("claim", CLAIMS.values(), ids=CLAIMS.keys())
@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("op", MATRIX_OPERATIONS.values(), ids=MATRIX_OPERATIONS.keys())
def test_malformed_sparse_matrices_are_refused_in_products(square, fmt, claim, op):
    X, v = square
    with refused(claim):
        op(X, v, broken(fmt, (3, 3), claim))


@pytest.mark.parametrize("op", MATRIX_OPERATIONS.values(), ids=MATRIX_OPERATIONS.keys())
def test_dense_operands_whose_shape_lies_are_refused(square, op):
    X, v = square
    Q = lying(np.arange(1.0, 5.0).reshape(2, 2))
    message = r"malformed dense array of shape \(3, 3\): its data has shape \(2, 2\)"
    with pytest.raises(ValueError, match=message):
        op(X, v, Q)


@pytest.mark.parametrize("lies", [1, 2, 3])
@pytest.mark.parametrize("kind", ["dense", "csr"])
@pytest.mark.parametrize("name", WALKED)
def test_walks_follow_the_data_when_the_shape_changes_between_reads(square, kind, lies, name):
    # Whichever read plans the product and whichever the conversion makes,
    # the walk stays inside the data.
    X, v = square
    Q = np.arange(1.0, 5.0).reshape(2, 2)
    Q = lying(Q if kind == "dense" else sp.csr_matrix(Q), lies)
    with pytest.raises(ValueError):
        MATRIX_OPERATIONS[name](X, v, Q)


def changing(fmt, shape=(2, 3)):
    """A sound sparse matrix of `fmt` whose `indices` reads as stored the
    first time and, at every later read, with one index so far out of range
    that following it faults."""
    S = sp.csr_matrix(np.arange(1.0, 1.0 + math.prod(shape)).reshape(shape)).asformat(fmt)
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


@pytest.mark.parametrize("fmt", ["csr", "csc", "bsr"])
@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_sparse_operands_are_walked_as_they_were_checked(world, fmt, op):
    # SciPy's compiled conversions read the index arrays again: they are
    # handed a matrix made of the arrays that were checked, or the second
    # read is checked in turn.
    m, x = world
    try:
        op(x, lambda shape=(2, 3): changing(fmt, shape))
    except ValueError as e:
        assert "malformed" in str(e)
