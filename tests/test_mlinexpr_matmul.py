"""Matrix products of linear expression arrays: A @ x and x @ A for
variable arrays, products of MLinExpr with matrices, variable arrays and
one another in both forms, the forms of the operands afterwards, the
warning of chained products and the split of mixed product cells.

Results are checked coefficient by coefficient against NumPy: an expression
array is read as an array of coefficients over the model's variables plus a
constant array, whatever its form."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from classmembers import assert_members
from leakcheck import assert_no_leaks
from scipy_features import require_scipy
from tarnexpy._arrayexpr import MLinExpr, MQuadExpr, MVar
from tarnexpy._nucleus import LinExpr, QuadExpr

NVARS = 12

MATRIX_KINDS = {
    "dense": np.asarray,
    "csr": sp.csr_matrix, "csc": sp.csc_matrix, "coo": sp.coo_matrix,
    "csr_array": sp.csr_array, "csc_array": sp.csc_array, "coo_array": sp.coo_array,
    # formats without a data array of values
    "dok": sp.dok_matrix, "dok_array": sp.dok_array, "lil": sp.lil_matrix,
}
# Kinds that hold one-dimensional operands.
VECTOR_KINDS = ["dense", "csr_array", "coo_array"]


@pytest.fixture(scope="module")
def pool():
    """NVARS updated variables of a model of their own, a random solution."""
    import tarnexpy as tx
    m = tx.Model()
    vs = [m.addVar(name=f"v{i}") for i in range(NVARS)]
    m.update()
    m._setsolution("X", list(np.random.default_rng(0).standard_normal(NVARS)))
    yield vs
    m.dispose()


@pytest.fixture
def mvar(pool):
    """mvar(shape, start=0): an MVar over the pool's variables start,
    start + 1, ... (wrapping around) in C order."""
    def make(shape, start=0):
        n = int(np.prod(shape))
        arr = np.empty(n, dtype=object)
        arr[:] = [pool[(start + i) % NVARS] for i in range(n)]
        return MVar(arr.reshape(shape))
    return make


def rand(shape, seed=1, density=0.6):
    """Small integers (exact in any order of summation), about `density`
    of them not zero."""
    rng = np.random.default_rng(seed)
    values = rng.integers(-4, 5, size=shape).astype(float)
    return np.where(rng.random(shape) < density, values, 0.0)


def holds(kind, ndim):
    """Whether a matrix of `kind` can have `ndim` dimensions."""
    return ndim == 2 or kind in VECTOR_KINDS


def kind_cases(kinds, cases, matrix_ndim, case_id):
    """Parameters (kind, *case), with ids "<case>-<kind>", for each kind that
    holds the case's matrix: no case is generated only to be skipped."""
    return [pytest.param(kind, *case, id=f"{case_id(*case)}-{kind}")
            for case in cases for kind in kinds if holds(kind, matrix_ndim(*case))]


def matrix(kind, dense):
    if kind == "dense":
        return np.array(dense)
    assert holds(kind, dense.ndim), f"{kind} holds two dimensions only"
    if dense.ndim != 2:
        require_scipy("1d sparse arrays")
    return MATRIX_KINDS[kind](dense)


def onehot(x):
    """The coefficient array of an MVar: shape x.shape + (NVARS,)."""
    out = np.zeros(x.shape + (NVARS,))
    for pos, v in np.ndenumerate(x._vararr):
        out[pos + (v._colno,)] = 1.0
    return out


def lin_value(e):
    """(coefficients of shape e.shape + (NVARS,), constants of e.shape)."""
    shape = e.shape
    size = int(np.prod(shape))
    coeffs = np.zeros((size, NVARS))
    if e._matmulparts is not None:
        for A, x in e._matmulparts:
            coo = A.tocoo()
            np.add.at(coeffs, (coo.row, x._idxarr()[coo.col]), coo.data)
        const = np.array(e._const, dtype=float)
    else:
        const = np.empty(size)
        for k, cell in enumerate(e._learr.flat):
            assert type(cell) is LinExpr
            for c, v in zip(cell.coeffs, cell.vars):
                coeffs[k, v._colno] += c
            const[k] = cell.constant
    return coeffs.reshape(shape + (NVARS,)), const.reshape(shape)


def affine(operand):
    """An operand as coefficients over the variables and a last column of
    constants: shape operand.shape + (NVARS + 1,)."""
    if isinstance(operand, MVar):
        coeffs, const = onehot(operand), np.zeros(operand.shape)
    else:
        coeffs, const = lin_value(operand)
    return np.concatenate([coeffs, const[..., None]], axis=-1)


def dense_of(m):
    return m.toarray() if sp.issparse(m) else np.asarray(m, dtype=float)


def product_lin(left, right):
    """Coefficients and constants of left @ right, one side an array of
    numbers, the other an MVar or MLinExpr."""
    if isinstance(left, (MVar, MLinExpr)):
        aug, m = affine(left), dense_of(right)
        out = np.stack([aug[..., a] @ m for a in range(NVARS + 1)], axis=-1)
    else:
        aug, m = affine(right), dense_of(left)
        out = np.stack([m @ aug[..., a] for a in range(NVARS + 1)], axis=-1)
    return out[..., :NVARS], out[..., NVARS]


def check_linear(result, left, right):
    assert type(result) is MLinExpr
    coeffs, const = lin_value(result)
    ref_coeffs, ref_const = product_lin(left, right)
    assert coeffs.shape == ref_coeffs.shape
    assert np.array_equal(coeffs, ref_coeffs) and np.array_equal(const, ref_const)


def quad_value(q):
    """(quadratic coefficients of shape q.shape + (NVARS, NVARS), made
    symmetric, linear coefficients, constants)."""
    shape = q.shape
    size = int(np.prod(shape))
    quad = np.zeros((size, NVARS, NVARS))
    if q._quadparts is not None:
        assert size <= 1
        for x, Q, y in q._quadparts:
            assert Q.format == "coo" and Q.dtype == np.float64
            if size:
                np.add.at(quad[0], (x._idxarr()[Q.row], y._idxarr()[Q.col]), Q.data)
    else:
        for k, cell in enumerate(q._qearr.flat):
            assert type(cell) is QuadExpr
            assert cell.linexpr.size() == 0 and cell.linexpr.constant == 0.0
            for c, v1, v2 in zip(cell.coeffs, cell.vars1, cell.vars2):
                quad[k, v1._colno, v2._colno] += c
    quad = (quad + quad.transpose(0, 2, 1)) / 2
    lin, const = lin_value(q._ndle)
    return quad.reshape(shape + (NVARS, NVARS)), lin, const


def check_quadratic(result, left, right):
    assert type(result) is MQuadExpr
    a, b = affine(left), affine(right)
    n = NVARS + 1
    out = np.stack([np.stack([a[..., i] @ b[..., j] for j in range(n)], -1) for i in range(n)], -2)
    ref_quad = out[..., :NVARS, :NVARS]
    ref_quad = (ref_quad + np.swapaxes(ref_quad, -1, -2)) / 2
    quad, lin, const = quad_value(result)
    assert quad.shape == ref_quad.shape
    assert np.array_equal(quad, ref_quad)
    assert np.array_equal(lin, out[..., :NVARS, NVARS] + out[..., NVARS, :NVARS])
    assert np.array_equal(const, out[..., NVARS, NVARS])


def form(e):
    """The form of an expression; a full one must have distinct cells."""
    if e._matmulparts is None:
        cells = list(e._learr.flat)
        assert len({id(c) for c in cells}) == len(cells)
        return "full"
    return "compact"


def result_form(e):
    """The form of a product: a compact one has at most one part."""
    assert e._matmulparts is None or len(e._matmulparts) <= 1
    return form(e)


def compact_expr(mvar, shape, parts=1, seed=3):
    """A compact expression of `shape` with `parts` product parts and
    random constants."""
    size = int(np.prod(shape))
    e = MLinExpr(matmulparts=[], b=np.zeros(shape))
    for p in range(parts if size else 0):
        e._add_matmul_part(sp.csr_matrix(rand((size, 4), seed + p)), mvar((4,), start=3 * p))
    e._const = rand(shape, seed + 7, density=1.0)
    return e


def full_expr(mvar, shape, seed=3):
    e = compact_expr(mvar, (int(np.prod(shape)),), parts=2, seed=seed)
    return MLinExpr(e._to_full()._learr.reshape(shape))


@pytest.fixture
def keep_compact_off(set_keep_compact):
    set_keep_compact(MLinExpr, 0)


MEMBERS = {
    # name: (kind, parameters, has a docstring)
    "_from_matmul_right": ("classmethod", "(cls, A, x)", False),
    "_from_matmul_right_ndarray": ("classmethod", "(cls, A, x)", False),
    "_from_matmul_right_spmatrix": ("classmethod", "(cls, A, x)", False),
    "_from_matmul_left": ("classmethod", "(cls, x, A)", False),
    "_from_matmul_left_ndarray": ("classmethod", "(cls, x, A)", False),
    "_from_matmul_left_spmatrix": ("classmethod", "(cls, x, A)", False),
    "__matmul__": ("method", "(self, other)", False),
    "_matmul_full_spmatrix_or_ndarray": ("method", "(self, other)", False),
    "__rmatmul__": ("method", "(self, other)", False),
    "_rmatmul_full_spmatrix_or_ndarray": ("method", "(self, other)", False),
    "_matmul_compact_spmatrix_or_ndarray": ("method", "(self, spmat)", False),
    "_rmatmul_compact_spmatrix_or_ndarray": ("method", "(self, spmat)", False),
    "_matmul_compact_mvar": ("method", "(self, y)", False),
    "_matmul_full_mvar": ("method", "(self, y)", False),
    "_rmatmul_full_mvar": ("method", "(self, y)", False),
    "_rmatmul_compact_mvar": ("method", "(self, y)", False),
    "_matmul_compact_mlinexpr": ("method", "(self, ndle)", False),
    "_matmul_compact_mlinexpr_compact": ("method", "(self, ndle)", False),
    "_matmul_full_mlinexpr": ("method", "(self, ndle)", False),
    "_split_lin_quad": ("staticmethod", "(mixarr)", False),
}


def test_members():
    assert_members(MLinExpr, MEMBERS)


# ---- A @ x and x @ A ------------------------------------------------------------------

RIGHT_CASES = [  # A's shape, x's shape, form of the result
    ((3, 4), (4,), "compact"),
    ((3, 4), (4, 2), "full"),
    ((1, 4), (4, 2), "full"),
    ((3, 4), (4, 1), "compact"),
    ((4,), (4,), "compact"),
    ((4,), (4, 2), "full"),
    ((4,), (4, 1), "compact"),
    ((0, 4), (4,), "compact"),
    ((2, 0), (0, 3), "full"),
]
LEFT_CASES = [  # x's shape, A's shape, form of the result
    ((4,), (4, 3), "compact"),
    ((2, 4), (4, 3), "full"),
    ((2, 4), (4, 1), "full"),
    ((1, 4), (4, 3), "compact"),
    ((4,), (4,), "compact"),
    ((2, 4), (4,), "full"),
    ((2, 0), (0, 3), "full"),
    ((4,), (4, 0), "compact"),
]


@pytest.mark.parametrize("kind, a_shape, x_shape, expected", kind_cases(
    MATRIX_KINDS, RIGHT_CASES, lambda a, x, _: len(a), lambda a, x, _: f"{a}@{x}"))
def test_matrix_times_variables(mvar, kind, a_shape, x_shape, expected):
    A, x = matrix(kind, rand(a_shape)), mvar(x_shape)
    e = MLinExpr._from_matmul_right(A, x)
    assert e.shape == np.matmul(np.zeros(a_shape), np.zeros(x_shape)).shape
    assert result_form(e) == expected
    check_linear(e, A, x)


@pytest.mark.parametrize("kind, x_shape, a_shape, expected", kind_cases(
    MATRIX_KINDS, LEFT_CASES, lambda x, a, _: len(a), lambda x, a, _: f"{x}@{a}"))
def test_variables_times_matrix(mvar, kind, x_shape, a_shape, expected):
    x, A = mvar(x_shape), matrix(kind, rand(a_shape))
    e = MLinExpr._from_matmul_left(x=x, A=A)
    assert e.shape == np.matmul(np.zeros(x_shape), np.zeros(a_shape)).shape
    assert result_form(e) == expected
    check_linear(e, x, A)


@pytest.mark.parametrize("kind", ["dense", "csr"])
def test_without_compact_forms_every_product_is_full(mvar, keep_compact_off, kind):
    A = matrix(kind, rand((3, 4)))
    assert form(MLinExpr._from_matmul_right(A=A, x=mvar((4,)))) == "full"
    assert form(MLinExpr._from_matmul_left(x=mvar((3,)), A=A)) == "full"
    assert form(MLinExpr._from_matmul_right(A=A[:0], x=mvar((4,)))) == "full"  # zeros


def test_a_compact_product_keeps_its_own_copy_of_the_matrix(mvar, pool):
    A = sp.csr_matrix(rand((3, 4)))
    e = MLinExpr._from_matmul_right(A, mvar((4,)))
    (stored, x), = e._matmulparts
    assert not np.shares_memory(stored.data, A.data)
    assert list(x._vararr) == pool[:4]


@pytest.mark.parametrize("bad, message", [
    (lambda x: (np.ones((2, 3)), x._vararr), "Cannot construct MLinExpr from ["),
    (lambda x: ([[1.0, 2.0, 3.0]], x), "Cannot construct MLinExpr from [[1.0, 2.0, 3.0]]"),
    (lambda x: (None, x), "Cannot construct MLinExpr from None"),
], ids=["array-of-vars", "nested-list", "none"])
def test_operands_that_are_refused(mvar, bad, message):
    A, x = bad(mvar((3,)))
    with pytest.raises(ValueError) as info:
        MLinExpr._from_matmul_right(A, x)
    assert str(info.value).startswith(message)


def test_a_failed_shape_read_becomes_the_context(mvar):
    class NoShape:
        @property
        def shape(self):
            raise KeyError("no shape")

        def __format__(self, format_spec):
            return "<no shape>"

    with pytest.raises(ValueError, match="^Cannot construct MLinExpr from <no shape>$") as info:
        MLinExpr._from_matmul_left(mvar((1,)), NoShape())
    assert isinstance(info.value.__context__, KeyError)


def test_shapes_that_do_not_fit_raise_the_shape_rule(mvar):
    with pytest.raises(ValueError, match="not aligned"):
        MLinExpr._from_matmul_right(np.ones((2, 3)), mvar((4,)))


def test_a_shaped_object_reaches_the_compact_builder_only(mvar):
    class Shaped:
        shape = (2, 3)

    with pytest.raises(ValueError, match="^Cannot construct MLinExpr from "):
        MLinExpr._from_matmul_right(Shaped(), mvar((3, 2)))  # full: refused by kind
    with pytest.raises(Exception) as info:
        MLinExpr._from_matmul_right(Shaped(), mvar((3,)))  # compact: its conversion decides
    assert "Cannot construct" not in str(info.value)


# ---- the per-cell builders -----------------------------------------------------------


def cell_terms(cell):
    return [(c, v._colno) for c, v in zip(cell.coeffs, cell.vars)], cell.constant


def test_sparse_cells_keep_stored_zeros_and_order(mvar, pool):
    x = mvar((3,))
    A = sp.csr_matrix((np.array([0.0, 2.0, 5.0]), np.array([2, 0, 1]), np.array([0, 2, 2, 3])),
                      shape=(3, 3))
    e = MLinExpr._from_matmul_right_spmatrix(A, x)
    assert [cell_terms(c) for c in e._learr] == [([(0.0, 2), (2.0, 0)], 0.0), ([], 0.0),
                                                 ([(5.0, 1)], 0.0)]


def test_unsorted_csc_columns_give_terms_in_row_order(mvar):
    A = sp.csc_matrix((np.array([3.0, 1.0]), np.array([2, 0]), np.array([0, 2, 2])), shape=(3, 2))
    before = A.indices.copy()
    e = MLinExpr._from_matmul_left_spmatrix(mvar((3,)), A)
    assert [cell_terms(c) for c in e._learr] == [([(1.0, 0), (3.0, 2)], 0.0), ([], 0.0)]
    assert np.array_equal(A.indices, before) and not A.has_sorted_indices


@pytest.mark.parametrize("builder, A, x_shape, shape", [
    (MLinExpr._from_matmul_right_ndarray, np.array([[1, 0], [2, 3], [0, 4]]), (2,), (3,)),
    (MLinExpr._from_matmul_right_ndarray, np.array([True, False]), (2,), ()),
    (MLinExpr._from_matmul_right_ndarray, np.array([1.0, 2.0]), (2, 1), (1,)),
    (MLinExpr._from_matmul_left_ndarray, np.array([[1, 0, 2], [2, 3, 0]]), (2,), (3,)),
    (MLinExpr._from_matmul_left_ndarray, np.array([2.0, 5.0]), (3, 2), (3,)),
    (MLinExpr._from_matmul_right_spmatrix, sp.coo_matrix(np.ones((1, 4))), (4,), (1,)),
    pytest.param(MLinExpr._from_matmul_left_spmatrix, sp.coo_array(np.ones(4)), (4,), (),
                 marks=pytest.mark.scipy_expresses("1d sparse arrays")),
], ids=["int-matrix", "bool-vector", "vector-column", "left-int", "left-vector",
        "coo-one-row", "1d-sparse"])
def test_dense_cells_hold_every_position(mvar, builder, A, x_shape, shape):
    x = mvar(x_shape)
    right = builder.__name__.startswith("_from_matmul_right")
    e = builder(A, x) if right else builder(x, A)
    assert e.shape == shape and form(e) == "full"
    check_linear(e, A if right else x, x if right else A)
    if not sp.issparse(A):  # zero coefficients are terms too
        k = x_shape[0] if right else x_shape[-1]
        assert all(len(c.coeffs) == k and all(type(v) is float for v in c.coeffs)
                   for c in e._learr.flat)


def test_an_empty_contraction_gives_empty_cells(mvar):
    e = MLinExpr._from_matmul_right_ndarray(np.ones((3, 0)), mvar((0, 2)))
    assert e.shape == (3, 2)
    assert all(cell_terms(c) == ([], 0.0) for c in e._learr.flat)


def test_cells_hold_lists_of_their_own(mvar):
    e = MLinExpr._from_matmul_right_spmatrix(sp.csr_matrix(np.ones((2, 3))), mvar((3, 2)))
    cells = list(e._learr.flat)
    cells[0]._mul(5.0)
    assert cell_terms(cells[1])[0] == [(1.0, 1), (1.0, 3), (1.0, 5)]
    assert len({id(c.coeffs) for c in cells}) == len({id(c.vars) for c in cells}) == 4


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_index_arrays_are_read_in_their_own_type(mvar, index_dtype):
    dense = rand((3, 4))
    A = sp.csr_matrix(dense)
    A.indices, A.indptr = A.indices.astype(index_dtype), A.indptr.astype(index_dtype)
    x = mvar((4, 2))
    check_linear(MLinExpr._from_matmul_right(A, x), A, x)
    check_linear(MLinExpr._from_matmul_left(mvar((2, 3)), A), mvar((2, 3)), A)


@pytest.mark.parametrize("fault", [2**32 + 1, -3, 4], ids=["wraps-to-1", "negative", "beyond"])
@pytest.mark.parametrize("side", ["right", "left"])
def test_indices_outside_the_matrix_are_refused(mvar, fault, side):
    """A CSR matrix for A @ x, a CSC one for x @ A, each with a minor index
    outside the contracted length 4 (one that an int32 copy would read as 1)."""
    arrays = (np.ones(2), np.array([0, fault], dtype=np.int64), np.array([0, 1, 2], dtype=np.int64))
    with pytest.raises(ValueError, match="outside"):
        if side == "right":
            MLinExpr._from_matmul_right_spmatrix(sp.csr_matrix(arrays, shape=(2, 4)), mvar((4, 2)))
        else:
            MLinExpr._from_matmul_left_spmatrix(mvar((3, 4)), sp.csc_matrix(arrays, shape=(4, 2)))


def test_complex_coefficients_are_refused(mvar):
    for A in [np.ones((2, 3)) * 1j, sp.csr_matrix(np.ones((2, 3)) * 1j)]:
        with pytest.raises(TypeError, match="real"):
            MLinExpr._from_matmul_right(A, mvar((3,)))
        with pytest.raises(TypeError, match="real"):
            MLinExpr._from_matmul_right(A, mvar((3, 2)))


# ---- the @ operators with a matrix -----------------------------------------------------

SELF_SHAPES = [(4,), (1, 4), (4, 1), (1, 1)]


def mat_shapes(shape, reflected):
    """Matrix shapes that fit a product with an expression of `shape`."""
    k = shape[0] if reflected else shape[-1]
    return [(k,), (3, k), (1, k), (0, k)] if reflected else [(k,), (k, 3), (k, 1), (k, 0)]


COMPACT_CASES = [(s, m, r) for r in (False, True) for s in SELF_SHAPES for m in mat_shapes(s, r)]


@pytest.mark.parametrize("kind, shape, m_shape, reflected", kind_cases(
    ["dense", "csr", "csc_array", "coo", "dok"], COMPACT_CASES,
    lambda s, m, r: len(m), lambda s, m, r: f"{'r' if r else ''}{s}{m}"))
def test_compact_expression_times_matrix(mvar, kind, shape, m_shape, reflected):
    M = matrix(kind, rand(m_shape, seed=5))
    e = compact_expr(mvar, shape, parts=2)
    before = lin_value(e)
    result = M @ e if reflected else e @ M
    res_shape = np.shape(np.zeros(m_shape) @ np.zeros(shape) if reflected
                         else np.zeros(shape) @ np.zeros(m_shape))
    assert result.shape == res_shape
    compact = MLinExpr._allows_compact(res_shape)
    assert result_form(result) == ("compact" if compact else "full")
    check_linear(result, M, e) if reflected else check_linear(result, e, M)
    # self stays compact, its parts merged unless the compact result is empty
    merged = not (compact and 0 in res_shape)
    assert form(e) == "compact" and len(e._matmulparts) == (1 if merged else 2)
    assert all(np.array_equal(a, b) for a, b in zip(lin_value(e), before))
    if compact and result._matmulparts:
        assert result._matmulparts[0][1]._vararr is e._matmulparts[0][1]._vararr


EMPTY_SELF_CASES = [  # self's shape, the matrix's shape, matrix on the left
    ((0,), (2, 0), True),
    ((0,), (0, 1), False),
    ((0,), (0,), False),
    ((0, 3), (1, 0), True),
    ((1, 0), (0, 3), False),
    ((3, 0), (0, 1), False),
    ((0, 1), (3, 0), True),
    ((0, 3), (2, 0), True),  # (2, 3): full
    ((3, 0), (0, 2), False),  # (3, 2): full
]


@pytest.mark.parametrize("kind, shape, m_shape, reflected", kind_cases(
    ["dense", "csr", "csc"], EMPTY_SELF_CASES,
    lambda s, m, r: len(m), lambda s, m, r: f"{'r' if r else ''}{s}{m}"))
def test_a_compact_self_without_elements_gives_zeros(mvar, kind, shape, m_shape, reflected):
    M = matrix(kind, np.ones(m_shape))
    e = 0.5 * mvar(shape)
    assert form(e) == "compact"
    result = M @ e if reflected else e @ M
    res_shape = np.shape(np.ones(m_shape) @ np.ones(shape) if reflected
                         else np.ones(shape) @ np.ones(m_shape))
    assert result.shape == res_shape
    assert result_form(result) == ("compact" if MLinExpr._allows_compact(res_shape) else "full")
    check_linear(result, M, e) if reflected else check_linear(result, e, M)


def test_compact_constants_only(mvar):
    e = MLinExpr._from_compact_affine_expr(b=np.arange(4.0))
    result = e @ np.ones((4, 2))
    assert result._matmulparts == [] and result._const.tolist() == [6.0, 6.0]


@pytest.mark.parametrize("dtype", [np.int64, np.bool_])
def test_integer_and_boolean_matrices_give_float64(mvar, dtype):
    e = compact_expr(mvar, (4,))
    result = e @ (rand((4, 3)) != 0).astype(dtype)
    assert result._const.dtype == np.float64 and result._matmulparts[0][0].dtype == np.float64
    check_linear(result, e, (rand((4, 3)) != 0).astype(float))


def test_stacked_matrices_take_the_full_product(mvar):
    e = compact_expr(mvar, (3,))
    M = rand((2, 3, 1))
    result = e @ M
    assert result.shape == (2, 1) and form(result) == "full" and form(e) == "compact"
    check_linear(result, e, M)


FULL_SHAPES = [(4,), (2, 4), (3, 2, 4)]


@pytest.mark.parametrize("kind, m_cols", kind_cases(
    ["dense", "csr", "csc", "coo_array"], [(None,), (3,), (0,)],
    lambda cols: 1 if cols is None else 2,
    lambda cols: {None: "vector", 3: "matrix", 0: "empty"}[cols]))
@pytest.mark.parametrize("reflected", [False, True], ids=["matmul", "rmatmul"])
@pytest.mark.parametrize("shape", FULL_SHAPES, ids=str)
def test_full_expression_times_matrix(mvar, kind, reflected, shape, m_cols):
    if reflected:
        shape = shape[:-2] + shape[-1:] + shape[-2:-1] if len(shape) > 1 else shape
    k = shape[0] if reflected and len(shape) == 1 else shape[-2] if reflected else shape[-1]
    m_shape = (k,) if m_cols is None else ((m_cols, k) if reflected else (k, m_cols))
    M = matrix(kind, rand(m_shape, seed=9))
    e = full_expr(mvar, shape)
    learr = e._learr
    result = M @ e if reflected else e @ M
    check_linear(result, M, e) if reflected else check_linear(result, e, M)
    assert e._learr is learr
    if result._learr is not None:  # normalized cells: one term per variable
        assert all(len(set(map(id, c.vars))) == len(c.vars) and 0.0 not in c.coeffs
                   for c in result._learr.flat)


def test_sparse_and_dense_operands_give_the_same_cells(mvar):
    e = full_expr(mvar, (2, 4))
    dense = rand((4, 3), seed=11)
    S = sp.csr_matrix(dense)
    before = (S.data.copy(), S.indices.copy())
    by_sparse, by_dense = e @ S, e @ dense
    # the same terms; a dense zero may place a variable earlier in its cell
    assert [sorted(cell_terms(c)[0]) for c in by_sparse._learr.flat] == \
           [sorted(cell_terms(c)[0]) for c in by_dense._learr.flat]
    assert [c.constant for c in by_sparse._learr.flat] == [c.constant for c in by_dense._learr.flat]
    assert np.array_equal(S.data, before[0]) and np.array_equal(S.indices, before[1])


def test_two_vectors_give_a_0d_expression(mvar):
    e = full_expr(mvar, (4,))
    result = e @ np.array([1.0, 0, 2, 0])
    assert result.shape == () and result._learr.shape == () and form(result) == "full"
    check_linear(result, e, np.array([1.0, 0, 2, 0]))


def test_a_0d_operand_meets_the_shape_rule(mvar):
    e = full_expr(mvar, (4,))
    with pytest.raises(ValueError, match="at least one dimension"):
        e._matmul_full_spmatrix_or_ndarray(np.array(2.0))


# ---- dispatch ---------------------------------------------------------------------------


def test_a_compact_self_with_compact_forms_off_turns_full(mvar, keep_compact_off):
    e = compact_expr(mvar, (4,))
    result = e @ np.ones((4, 3))
    assert form(e) == "full" and form(result) == "full"
    check_linear(result, e, np.ones((4, 3)))


@pytest.mark.parametrize("other", [2.0, [[1.0]], "v0"], ids=["number", "list", "var"])
@pytest.mark.parametrize("keep", [1, 0])
def test_other_operands_are_declined(mvar, pool, set_keep_compact, other, keep):
    set_keep_compact(MLinExpr, keep)
    other = pool[0] if other == "v0" else other
    e = compact_expr(mvar, (4,))
    assert e.__matmul__(other) is NotImplemented
    assert e.__rmatmul__(other) is NotImplemented
    assert form(e) == ("compact" if keep else "full")
    f = full_expr(mvar, (4,))
    assert f.__matmul__(other) is NotImplemented and form(f) == "full"


def test_an_expression_on_the_left_is_declined_by_rmatmul(mvar):
    e = compact_expr(mvar, (4,))
    assert e.__rmatmul__(compact_expr(mvar, (4,))) is NotImplemented


# ---- the warning of chained products ------------------------------------------------------


WARN_CASES = [  # operation, largest dimension, warns
    ("matmul", 25, False), ("matmul", 26, True),
    ("rmatmul", 25, False), ("rmatmul", 26, True),
]


@pytest.mark.parametrize("op, size, warns", WARN_CASES)
@pytest.mark.parametrize("large", ["self", "other"])
def test_the_warning_above_25(mvar, op, size, warns, large):
    n_self, n_other = (size, 2) if large == "self" else (2, size)
    e = full_expr(mvar, (n_self, 2) if op == "matmul" else (2, n_self))
    M = rand((2, n_other) if op == "matmul" else (n_other, 2))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        e @ M if op == "matmul" else M @ e
    messages = [w for w in seen if w.category is RuntimeWarning]
    assert len(messages) == warns
    if warns:
        assert str(messages[0].message) == (
            "Chained matrix multiplications of MVars is inefficient, collect numeric terms "
            "first when building expressions")


def test_the_plain_product_warns_before_the_shape_rule(mvar):
    e = full_expr(mvar, (30,))
    with pytest.warns(RuntimeWarning), pytest.raises(ValueError):
        e @ np.ones((29, 2))
    with pytest.warns(RuntimeWarning):
        assert e @ np.ones((30, 0)) is not None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert (np.ones((0, 30)) @ e).shape == (0,)  # the reflected one: empty, silent


def test_a_warning_made_an_error_stops_the_product(mvar):
    e = full_expr(mvar, (30,))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            e @ np.ones(30)


# ---- products of two linear operands ------------------------------------------------------


@pytest.mark.parametrize("kind", ["csr", "csc_array", "coo"])
def test_the_quadratic_form_x_Q_x(mvar, kind):
    x = mvar((5,))
    Q = MATRIX_KINDS[kind](sp.random(5, 5, density=0.5, random_state=4).toarray())
    xQ = x @ Q
    q = xQ @ x
    assert q.shape == () and q._quadparts is not None
    (left, Qc, right), = q._quadparts
    assert list(left._vararr) == list(right._vararr) == list(x._vararr)
    assert Qc.format == "coo" and np.array_equal(Qc.toarray(), Q.T.toarray())
    assert not np.shares_memory(Qc.data, Q.data)
    assert not np.shares_memory(Qc.data, xQ._matmulparts[0][0].data)
    check_quadratic(q, xQ, x)


MVAR_CASES = [  # self's shape, y's shape, reflected, form
    ((4,), (4,), False, "compact"),
    ((1, 4), (4, 1), False, "compact"),
    ((4,), (4, 2), False, "full"),
    ((4,), (4, 0), False, "compact"),
    ((4, 1), (1, 3), False, "full"),
    ((4,), (4,), True, "compact"),
    ((4, 1), (1, 4), True, "compact"),
    ((4,), (2, 4), True, "full"),
    ((0,), (0,), True, "compact"),
]


@pytest.mark.parametrize("self_shape, y_shape, reflected, expected", MVAR_CASES,
                         ids=[f"{'r' if r else ''}{a}{b}" for a, b, r, _ in MVAR_CASES])
@pytest.mark.parametrize("self_form", ["compact", "full"])
def test_expression_times_variables(mvar, self_shape, y_shape, reflected, expected, self_form):
    e = compact_expr(mvar, self_shape, parts=2) if self_form == "compact" else \
        full_expr(mvar, self_shape)
    y = mvar(y_shape, start=5)
    q = y @ e if reflected else e @ y
    if self_form == "full" and 0 not in self_shape + y_shape:  # zeros decides empty ones
        expected = "full"
    assert ("compact" if q._quadparts is not None else "full") == expected
    check_quadratic(q, y, e) if reflected else check_quadratic(q, e, y)
    assert form(e) == self_form  # the variable products multiply a copy


def test_constants_times_variables_have_no_quadratic_part(mvar):
    e = MLinExpr._from_compact_affine_expr(b=np.arange(4.0))
    y = mvar((4,))
    q = e @ y
    assert q._quadparts == []
    check_quadratic(q, e, y)


def test_two_compact_operands_give_one_quadratic_part(mvar):
    e, f = compact_expr(mvar, (4,), parts=2), compact_expr(mvar, (4,), seed=8)
    q = e @ f
    (x, Q, y), = q._quadparts
    assert x is e._matmulparts[0][1] and y is f._matmulparts[0][1]
    (p1, y1), (p2, x2) = q._ndle._matmulparts
    assert y1 is y and x2 is x
    assert q._ndle._const.shape == () and q._ndle._const == e._const @ f._const
    check_quadratic(q, e, f)


def test_a_compact_operand_without_parts_gives_no_quadratic_part(mvar):
    e, f = MLinExpr._from_compact_affine_expr(b=np.arange(4.0)), compact_expr(mvar, (4,))
    q = e @ f
    assert q._quadparts == [] and len(q._ndle._matmulparts) == 1
    check_quadratic(q, e, f)


@pytest.mark.parametrize("shapes, converted", [
    (((4,), (4, 2)), (True, True)),    # more than one element
    (((2, 4), (4,)), (True, True)),
    (((4, 1), (1, 0)), (True, False)),  # empty: the operand is left as it was
], ids=["two-elements", "full-left", "empty"])
def test_operands_fall_back_to_the_full_product(mvar, shapes, converted):
    s1, s2 = shapes
    e = compact_expr(mvar, s1) if MLinExpr._allows_compact(s1) else full_expr(mvar, s1)
    f = compact_expr(mvar, s2, seed=8)
    q = e @ f
    assert q._quadparts is None or 0 in q.shape
    assert (form(e) == "full", form(f) == "full") == converted
    check_quadratic(q, e, f)


def test_full_operands_of_two_expressions(mvar):
    e, f = full_expr(mvar, (2, 3)), full_expr(mvar, (3, 2), seed=6)
    q = e @ f
    assert q.shape == (2, 2) and q._qearr is not None
    check_quadratic(q, e, f)
    assert (full_expr(mvar, (3,)) @ full_expr(mvar, (3,), seed=6)).shape == ()


@pytest.mark.parametrize("size, warns", [(25, False), (26, True)])
def test_the_warning_of_two_expressions_and_none_for_variables(mvar, size, warns):
    e, f = full_expr(mvar, (2, size)), full_expr(mvar, (size, 2), seed=6)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        e @ f
        e @ mvar((size, 2))
        mvar((2, 2)) @ full_expr(mvar, (2, size))
    assert len([w for w in seen if w.category is RuntimeWarning]) == warns


# ---- splitting mixed cells --------------------------------------------------------------


@pytest.fixture
def mixed(pool):
    """A QuadExpr with linear terms and a constant, a LinExpr, both unnormalized."""
    v = pool
    q = v[0] * v[1] + v[1] * v[0] + 2.0 * v[2] + v[2] + 3.0
    le = LinExpr([1.0, 2.0], [v[3], v[3]]) + 1.0
    return q, le


def test_split_moves_the_linear_parts(mixed):
    q, le = mixed
    lin_of_q = q.linexpr
    arr = np.empty(2, dtype=object)
    arr[:] = [q, le]
    learr = MLinExpr._split_lin_quad(arr)
    assert learr[0] is lin_of_q and learr[1] is le
    assert arr[0] is q and q.linexpr is not lin_of_q and q.linexpr.size() == 0
    assert type(arr[1]) is QuadExpr and arr[1].size() == 0
    assert cell_terms(learr[0]) == ([(3.0, 2)], 3.0) and cell_terms(le) == ([(3.0, 3)], 1.0)
    assert q.size() == 1  # normalized


def test_split_of_a_0d_array_and_of_an_empty_linear_part(pool):
    q = pool[0] * pool[1]
    empty = q.linexpr
    arr = np.empty((), dtype=object)
    arr[()] = q
    learr = MLinExpr._split_lin_quad(mixarr=arr)
    assert learr.shape == () and learr[()] is empty and q.linexpr is not empty


def test_split_of_a_strided_view_writes_through(pool):
    base = np.empty((2, 3), dtype=object)
    for pos in np.ndindex(2, 3):
        base[pos] = pool[pos[0]] * pool[pos[1]] + pool[5]
    view = base.T
    learr = MLinExpr._split_lin_quad(view)
    assert learr.shape == (3, 2)
    assert all(cell.linexpr.size() == 0 for cell in base.flat)
    assert all(cell_terms(le) == ([(1.0, 5)], 0.0) for le in learr.flat)


@pytest.mark.parametrize("cells, error", [
    ([], ValueError), (["a"], TypeError), ([None], AttributeError),
], ids=["empty", "str", "none"])
def test_split_refusals(cells, error):
    arr = np.empty(len(cells), dtype=object)
    arr[:] = cells
    with pytest.raises(error) as info:
        MLinExpr._split_lin_quad(arr)
    if error is TypeError:
        assert str(info.value) == "Cannot convert str to tarnexpy.LinExpr"


def test_split_of_a_read_only_array_changes_nothing(mixed):
    q, le = mixed
    arr = np.empty(2, dtype=object)
    arr[:] = [q, le]
    arr.flags.writeable = False
    lin = q.linexpr
    with pytest.raises(ValueError):
        MLinExpr._split_lin_quad(arr)
    assert q.linexpr is lin and arr[1] is le


# ---- reference counts ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def leak_operands(pool):
    arr = np.empty(4, dtype=object)
    arr[:] = pool[:4]
    x = MVar(arr)
    A = sp.csr_matrix(rand((4, 4)))
    dense = rand((4, 4), seed=2)
    return pool, [arr, A, dense], (x, A, dense)


LEAK_OPERATIONS = {
    "from-right": lambda x, A, D: (MLinExpr._from_matmul_right(A, x),
                                   MLinExpr._from_matmul_right(D, MVar(x._vararr.reshape(2, 2)))),
    "from-left": lambda x, A, D: MLinExpr._from_matmul_left(MVar(x._vararr.reshape(2, 2)), A[:2]),
    "refused": lambda x, A, D: MLinExpr._from_matmul_right([[1.0]], x),
    "compact": lambda x, A, D: (MLinExpr._from_mvar(x) @ A, D @ MLinExpr._from_mvar(x)),
    "full": lambda x, A, D: (MLinExpr._from_mvar(x, True) @ A, D @ MLinExpr._from_mvar(x, True)),
    "refused-shape": lambda x, A, D: MLinExpr._from_mvar(x, True) @ np.ones(3),
    "split": lambda x, A, D: MLinExpr._split_lin_quad(
        np.array([x._vararr[0] * x._vararr[1] + 2.0, LinExpr(1.0, x._vararr[2])], dtype=object)),
    "refused-split": lambda x, A, D: MLinExpr._split_lin_quad(np.array([1, None], dtype=object)),
    "compact-quad": lambda x, A, D: (x @ A @ x, x @ (A @ x), MLinExpr._from_mvar(x) @
                                     MLinExpr._from_mvar(x)),
    "full-quad": lambda x, A, D: (MLinExpr._from_mvar(x, True) @ x,
                                  x @ MLinExpr._from_mvar(x, True),
                                  MLinExpr._from_mvar(x, True) @ MLinExpr._from_mvar(x, True)),
}


@pytest.mark.parametrize("op", LEAK_OPERATIONS.values(), ids=LEAK_OPERATIONS.keys())
def test_no_reference_leaks(leak_operands, op):
    vs, objects, args = leak_operands
    assert_no_leaks(lambda: op(*args), operands=(*vs, *objects), times=500)
