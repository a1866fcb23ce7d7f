"""Sparse operands whose stored indices lie outside their shape are refused
with ValueError before SciPy's compiled conversions would follow them."""

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx


def broken(fmt, shape=(2, 3)):
    """A sparse matrix of `fmt` with one index out of range."""
    m = sp.csr_matrix(np.arange(1.0, 7.0).reshape(shape)).asformat(fmt)
    if fmt == "coo":
        m.col[0] = 99
    elif fmt == "bsr":
        m.indices[0] = 99
    else:
        m.indices[0] = 99
    return m


@pytest.fixture
def world():
    m = tx.Model()
    x = m.addMVar((2, 3))
    m.update()
    yield m, x
    m.dispose()


OPERATIONS = {
    "expr+S": lambda x, S: (2 * x) + S,
    "S+expr": lambda x, S: S + (2 * x),
    "S-x": lambda x, S: x.__rsub__(S),
    "expr*S": lambda x, S: (2 * x) * S,
    "x*S": lambda x, S: x * S,
    "expr/S": lambda x, S: (2 * x) / S,
    "expr+=S": lambda x, S: (2 * x).__iadd__(S),
    "expr*=S": lambda x, S: (2 * x).__imul__(S),
    "S@x": lambda x, S: S @ x.T,
    "x@S": lambda x, S: x @ broken(S.format, (3, 2)),
    "x[0]@S": lambda x, S: x[0] @ broken(S.format, (3, 2)),  # the compact product
}


@pytest.mark.parametrize("fmt", ["csr", "csc", "coo", "bsr"])
@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_malformed_sparse_operands_are_refused(world, fmt, op):
    m, x = world
    S = broken(fmt)
    with pytest.raises(ValueError, match="malformed|index"):
        op(x, S)
