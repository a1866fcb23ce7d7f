"""MLinExpr's compact form: adding, merging and handing out product parts,
the compact affine builder, and the validation of malformed parts."""

import numpy as np
import pytest
import scipy.sparse as sp

from tarnexpy._arrayexpr import MLinExpr, MVar


def csr(dense, index_dtype=np.int32, **kw):
    m = sp.csr_matrix(np.asarray(dense, dtype=float), **kw)
    m.indices = m.indices.astype(index_dtype)
    m.indptr = m.indptr.astype(index_dtype)
    return m


def same_csr(a, b):
    """The same stored entries in the same order (explicit zeros included)."""
    return (a.shape == b.shape and a.format == b.format == "csr"
            and np.array_equal(a.indptr, b.indptr) and np.array_equal(a.indices, b.indices)
            and np.array_equal(a.data, b.data, equal_nan=True))


def coefficients(matrix, x, nvars, left=False):
    """The coefficient array of matrix @ x (or x @ matrix) over the
    variables' model indices."""
    onehot = np.zeros(x.shape + (nvars,))
    for pos, v in np.ndenumerate(x._vararr):
        onehot[pos + (v._colno,)] = 1.0
    dense = matrix.toarray() if sp.issparse(matrix) else np.asarray(matrix, dtype=float)
    cols = [(onehot[..., k] @ dense) if left else (dense @ onehot[..., k]) for k in range(nvars)]
    return np.stack(cols, axis=-1)


@pytest.fixture
def compact3(make_mvar):
    """A compact (3,) expression with one part over the variables x0..x2,
    and those variables."""
    x = make_mvar((3,))
    return MLinExpr._from_mvar(x), x


# ---- adding parts ------------------------------------------------------------------


def test_a_dense_one_by_one_part_on_a_0d_expression(make_mvar):
    x = make_mvar((1,))
    e = MLinExpr.zeros(())
    assert e._add_matmul_part(np.array([[2.0]]), x) is None
    (A, y), = e._matmulparts
    assert y is x and A.format == "csr" and A.dtype == np.float64
    assert A.toarray().tolist() == [[2.0]]


def test_an_integer_matrix_is_stored_as_float64_and_left_unchanged(compact3):
    e, x = compact3
    A = sp.csr_matrix(np.array([[1, 0, 2], [0, 3, 0], [4, 0, 0]]))
    before = A.data.copy()
    e._add_matmul_part(A, x)
    stored = e._matmulparts[1][0]
    assert stored.dtype == np.float64 and (stored != A).nnz == 0
    assert A.dtype.kind == "i" and np.array_equal(A.data, before)


def test_a_part_holds_arrays_of_its_own(compact3):
    """A part is walked long after it is added: the caller's matrix, which
    the caller may go on changing, is copied, and scaling the expression
    leaves it alone."""
    e, x = compact3
    A = csr(np.eye(3))
    e._add_matmul_part(A, x)
    part = e._matmulparts[1][0]
    assert not any(np.shares_memory(p, a) for p in (part.data, part.indices, part.indptr)
                   for a in (A.data, A.indices, A.indptr))
    A.indices[:] = [2, 0, 1]
    A.data[:] = 7.0
    e *= 2.0
    assert same_csr(e._matmulparts[0][0], csr(2 * np.hstack([np.eye(3), np.eye(3)])))
    assert np.array_equal(A.data, [7.0, 7.0, 7.0])


def test_dense_zeros_are_dropped_as_scipy_drops_them(compact3):
    e, x = compact3
    dense = np.array([[0.0, -0.0, np.nan], [1.5, 0.0, 0.0], [0.0, 0.0, 0.0]])
    e._add_matmul_part(dense, x)
    assert same_csr(e._matmulparts[1][0], sp.csr_matrix(dense))


@pytest.mark.parametrize("make", [
    lambda x: (np.ones((2, 3)), x),            # rows != elements
    lambda x: (np.ones((3, 2)), x),            # columns != variables
    lambda x: (np.ones(3), x),                 # not two-dimensional
    lambda x: (np.ones((3, 3)), MVar(x._vararr.reshape(3, 1))),
], ids=["rows", "columns", "1-d", "2-d-variables"])
def test_mismatched_parts_fail_their_assertions(compact3, make):
    e, x = compact3
    with pytest.raises(AssertionError):
        e._add_matmul_part(*make(x))
    assert len(e._matmulparts) == 1


def test_no_part_on_an_expression_without_elements(make_mvar):
    with pytest.raises(AssertionError):
        MLinExpr.zeros((0,))._add_matmul_part(np.ones((0, 2)), make_mvar((2,)))


def test_no_part_on_a_full_expression(make_mvar):
    with pytest.raises(AttributeError):
        MLinExpr._zeros_full(3)._add_matmul_part(np.ones((3, 3)), make_mvar((3,)))


# ---- merging parts -----------------------------------------------------------------

BLOCKS = {
    "plain": lambda: [np.array([[1.0, 2.0], [0, 3], [4, 0]]), np.array([[5.0], [0], [6]])],
    "explicit-zeros": lambda: [csr_with([[0, 1]], [[0.0, 2.0]], 2), csr(np.ones((1, 3)))],
    "duplicates-unsorted": lambda: [csr_with([[2, 0, 2]], [[1.0, 2.0, 3.0]], 3),
                                    csr_with([[1, 1]], [[4.0, 5.0]], 2)],
    "empty-rows": lambda: [csr(np.zeros((2, 2))), csr(np.array([[0, 1.0], [0, 0]]))],
    "three": lambda: [csr(np.eye(2)), csr(np.ones((2, 1))), csr(np.eye(2)[::-1])],
}


def csr_with(columns, values, ncols, index_dtype=np.int32):
    """A CSR matrix with exactly these stored entries, row by row."""
    indptr = np.cumsum([0] + [len(r) for r in columns])
    return sp.csr_matrix(
        (np.concatenate(values).astype(float), np.concatenate(columns).astype(index_dtype),
         indptr.astype(index_dtype)), shape=(len(columns), ncols))


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("make", BLOCKS.values(), ids=BLOCKS.keys())
def test_merge_equals_scipy_hstack(make_mvar, make, index_dtype):
    blocks = [b if sp.issparse(b) else csr(b) for b in make()]
    for b in blocks:
        b.indices, b.indptr = b.indices.astype(index_dtype), b.indptr.astype(index_dtype)
    rows = blocks[0].shape[0]
    xs = [make_mvar((b.shape[1],)) for b in blocks]
    e = MLinExpr.zeros(rows)
    for b, x in zip(blocks, xs):
        e._add_matmul_part(b, x)
    parts = e._matmulparts
    e._concat_matmulparts()
    (A, x), = e._matmulparts
    assert same_csr(A, sp.hstack(blocks, format="csr"))
    assert A.indices.dtype == A.indptr.dtype == np.int32
    assert list(x._vararr) == [v for y in xs for v in y._vararr]
    assert len(parts) == len(blocks)  # the old list is left as it was


def test_a_variable_in_two_parts_gives_two_columns(make_mvar):
    x1 = make_mvar((2,))
    x2 = MVar(x1._vararr[1:])
    e = MLinExpr.zeros(3)
    e._add_matmul_part(np.ones((3, 2)), x1)
    e._add_matmul_part(np.full((3, 1), 2.0), x2)
    e._concat_matmulparts()
    (A, x), = e._matmulparts
    assert A.shape == (3, 3) and list(x._vararr) == [x1._vararr[0], x1._vararr[1], x1._vararr[1]]


@pytest.mark.parametrize("count", [0, 1])
def test_merging_fewer_than_two_parts_changes_nothing(compact3, count):
    e, _ = compact3
    if count == 0:
        e._matmulparts = []
    parts = e._matmulparts
    assert e._concat_matmulparts() is None
    assert e._matmulparts is parts and len(parts) == count


def test_extract_hands_out_the_stored_objects(compact3, make_mvar):
    e, x = compact3
    e._add_matmul_part(np.ones((3, 1)), make_mvar((1,)))
    A, y, b = e._extract_Axb()
    assert len(e._matmulparts) == 1
    assert e._matmulparts[0][0] is A and e._matmulparts[0][1] is y and b is e._const
    assert e._extract_Axb()[0] is A  # no second merge


def test_extract_without_parts_and_on_the_full_form():
    e = MLinExpr.zeros(2)
    none_a, none_x, b = e._extract_Axb()
    assert none_a is None and none_x is None and b is e._const
    with pytest.raises(AssertionError):
        MLinExpr._zeros_full(2)._extract_Axb()


# ---- validation of malformed parts ---------------------------------------------------


def break_part(A, fault):
    if fault == "column-out-of-range":
        A.indices[-1] = A.shape[1]
    elif fault == "negative-column":
        A.indices[0] = -1
    elif fault == "indptr-decreases":
        A.indptr[1] = A.indptr[2] + 1
    elif fault == "indptr-beyond-entries":
        A.indptr[-1] = A.nnz + 1
    elif fault == "indptr-short":
        A.indptr = A.indptr[:-1]
    elif fault == "data-short":
        A.data = A.data[:-1]
    return A


FAULTS = ["column-out-of-range", "negative-column", "indptr-decreases", "indptr-beyond-entries",
          "indptr-short", "data-short"]
READERS = {
    "to_full": lambda e: e._to_full(),
    "copy": lambda e: e.copy(),
    "getValue": lambda e: e.getValue(),
    "merge": lambda e: (e._add_matmul_part(np.ones((3, 3)), e._matmulparts[0][1]),
                        e._concat_matmulparts()),
    "repr": repr,
}


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
@pytest.mark.parametrize("fault", FAULTS)
def test_malformed_parts_raise_instead_of_reading_out_of_bounds(
        model, make_mvar, fault, read, index_dtype):
    x = make_mvar((3,))
    model._setsolution("X", [1.0, 2.0, 3.0])
    A = break_part(csr(np.array([[1.0, 2, 0], [0, 3, 4], [5, 0, 6]]), index_dtype), fault)
    e = MLinExpr(matmulparts=[(A, x)], b=np.zeros(3))
    with pytest.raises(ValueError, match="malformed CSR matrix"):
        read(e)


@pytest.mark.parametrize("read", [lambda e: e._to_full(), lambda e: e.getValue()],
                         ids=["to_full", "getValue"])
@pytest.mark.parametrize("mismatch", ["rows", "variables"])
def test_a_part_that_does_not_fit_its_expression_raises(model, make_mvar, read, mismatch):
    x = make_mvar((3,))
    model._setsolution("X", [1.0, 2.0, 3.0])
    if mismatch == "rows":
        e = MLinExpr(matmulparts=[(csr(np.ones((2, 3))), x)], b=np.zeros(3))
    else:
        e = MLinExpr(matmulparts=[(csr(np.ones((3, 3))), x)], b=np.zeros(3))
        e._matmulparts[0][1]._vararr = x._vararr[:2]
    with pytest.raises(ValueError):
        read(e)


# ---- the compact affine builder ------------------------------------------------------

A34 = np.arange(12.0).reshape(3, 4) - 5

AFFINE = {
    # name: (x_left shape, A, x_right shape, b, shape, stored part (left: A.T) or None)
    "constant-0": (None, None, None, None, (), None),
    "A@x+5": (None, A34, (4,), 5, (3,), A34),
    "row-variable": (None, [[2.0]], (1, 3), None, (1, 3), 2.0 * np.eye(3)),
    "column-variable-left": ((3, 1), [[2.0]], None, None, (3, 1), 2.0 * np.eye(3)),
    "column-variable-right": (None, np.array([[1.0, 0.0, 2.0]]), (3, 1), None, (1, 1),
                              [[1.0, 0.0, 2.0]]),
    "single-variable-right": (None, np.array([[1.0], [2.0]]), (1, 1), None, (2, 1),
                              [[1.0], [2.0]]),
    "row-left": ((1, 3), A34.T[:3, :2], None, None, (1, 2), A34.T[:3, :2].T),
    "vector-left": ((3,), A34[:, :2], None, [1.0, 2.0], (2,), A34[:, :2].T),
    "dot-left": ((4,), A34[0], None, None, (), [A34[0]]),
    "zero-on-row": (None, [[0.0]], (1, 3), None, (1, 3), np.zeros((3, 3))),
}


@pytest.mark.parametrize("case", AFFINE.values(), ids=AFFINE.keys())
def test_affine_builder(model, make_mvar, dense_value, case):
    left_shape, A, right_shape, b, shape, stored = case
    x_left = make_mvar(left_shape) if left_shape else None
    x_right = make_mvar(right_shape) if right_shape else None
    A = None if A is None else np.asarray(A, dtype=float)
    e = MLinExpr._from_compact_affine_expr(x_left, A, x_right, b)
    assert type(e) is MLinExpr and e.shape == shape and e._const.dtype == np.float64
    expected_const = np.broadcast_to(np.array(0.0 if b is None else b, dtype=float), shape)
    assert np.array_equal(e._const, expected_const)
    if stored is None:
        assert e._matmulparts == []
        return
    (P, x), = e._matmulparts
    assert same_csr(P, sp.csr_matrix(np.asarray(stored, dtype=float)))
    var = x_left if x_left is not None else x_right
    assert x.shape == (var.size,) and list(x._vararr) == list(var._vararr.flat)
    nvars = len(model.variables())
    coeffs, _ = dense_value(e, nvars)
    assert np.array_equal(coeffs, coefficients(A, var, nvars, left=x_left is not None))


def test_affine_builder_with_a_3d_constant_alone():
    b = np.arange(8).reshape(2, 2, 2)
    e = MLinExpr._from_compact_affine_expr(b=b)
    assert e._matmulparts == [] and e._const.dtype == np.float64
    assert np.array_equal(e._const, b) and not np.shares_memory(e._const, b)


@pytest.mark.parametrize("convert", [
    lambda A: A.tocoo(), lambda A: A.tocsc(), lambda A: sp.csr_array(A), lambda A: A.todia(),
    lambda A: shuffled(A), lambda A: csr(A.toarray(), np.int64), lambda A: A.astype(np.int64),
], ids=["coo", "csc", "csr-array", "dia", "unsorted", "int64-indices", "int64-data"])
@pytest.mark.parametrize("side", ["right", "left"])
def test_affine_builder_copies_any_sparse_matrix(make_mvar, dense_value, model, convert,
                                                 side):
    A = convert(csr([[1.0, 0, 2, 0], [0, 0, 0, 3], [4, 5, 0, 6]]))
    before = (A.format, A.dtype, A.toarray())
    if side == "right":
        x = make_mvar((4,))
        e = MLinExpr._from_compact_affine_expr(A=A, x_right=x)
    else:
        x = make_mvar((3,))
        e = MLinExpr._from_compact_affine_expr(x_left=x, A=A)
    (P, _), = e._matmulparts
    assert P.format == "csr" and P.dtype == np.float64 and P.indices.dtype == np.int32
    assert not np.shares_memory(P.data, A.data)
    if side == "left":
        assert all(np.all(np.diff(P.indices[P.indptr[i]:P.indptr[i + 1]]) >= 0)
                   for i in range(P.shape[0]))
    nvars = len(model.variables())
    coeffs, _ = dense_value(e, nvars)
    assert np.array_equal(coeffs, coefficients(A, x, nvars, left=side == "left"))
    assert (A.format, A.dtype) == before[:2] and np.array_equal(A.toarray(), before[2])


def shuffled(A):
    """The same matrix with the entries of every row stored in reverse."""
    indices, data = A.indices.copy(), A.data.copy()
    for i in range(A.shape[0]):
        lo, hi = A.indptr[i], A.indptr[i + 1]
        indices[lo:hi], data[lo:hi] = indices[lo:hi][::-1], data[lo:hi][::-1]
    return sp.csr_matrix((data, indices, A.indptr.copy()), shape=A.shape)


def test_right_form_keeps_the_stored_order(make_mvar):
    A = shuffled(csr([[1.0, 0, 2, 3]]))
    e = MLinExpr._from_compact_affine_expr(A=A, x_right=make_mvar((4,)))
    assert same_csr(e._matmulparts[0][0], A)


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(x_left=(2,), A=np.ones(2), x_right=(2,)), ValueError,
     "Matmul expression has too many variables"),
    (dict(A=np.ones((2, 2))), ValueError, "Matmul expression has no variables"),
    (dict(A=np.ones((2, 2)), x_right=(2, 2)), ValueError,
     "Right variable's shape (2, 2) is not compact"),
    (dict(x_left=(2, 2), A=np.ones((2, 2))), ValueError,
     "Left variable's shape (2, 2) is not compact"),
    (dict(x_right=(2,)), AttributeError, None),
    (dict(A=np.ones((3, 2)), x_right=(3,)), ValueError, "not aligned"),
    (dict(A=np.ones((3, 2)), x_right=(2,), b=np.ones(2)), ValueError, "not broadcastable"),
    (dict(A=np.ones((3, 2)), x_right=(2,), b=np.ones((3, 1))), ValueError,
     "Compact state cannot have shape (3, 3)"),
    (dict(A=np.ones((1, 2)), x_right=(2,), b=np.ones(3)), ValueError,
     "Constant of shape (3,) would enlarge the product of shape (1,)"),
    (dict(A=np.ones((2, 1)), x_right=(1, 3)), AssertionError, None),
    (dict(A=np.ones((0, 4)), x_right=(4,)), AssertionError, None),
])
def test_affine_builder_refusals(make_mvar, kwargs, error, text):
    kwargs = {k: make_mvar(v) if k.startswith("x_") else v for k, v in kwargs.items()}
    with pytest.raises(error) as info:
        MLinExpr._from_compact_affine_expr(**kwargs)
    if text is not None:
        assert text in str(info.value)


def test_affine_builder_on_a_subclass_and_positional(make_mvar):
    class Sub(MLinExpr):
        pass

    e = Sub._from_compact_affine_expr(None, np.eye(2), make_mvar((2,)), None)
    assert type(e) is Sub and e.shape == (2,)
