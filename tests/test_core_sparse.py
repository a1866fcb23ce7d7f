"""The shared core's sparse views, kernels and builders (through the private
module _coretest), checked against SciPy and NumPy on tables of matrices:
int32 and int64 indices, the matrix and array classes, empty rows and
matrices, explicit zeros, duplicates, unsorted and strided storage."""

import gc
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from scipy_features import set_coo_index
from tarnexpy import _coretest as ct

BIG = 2**31 + 5  # a column index that int32 cannot hold


def csr(data, indices, indptr, shape):
    return sp.csr_matrix(
        (np.array(data, dtype=float), np.array(indices, dtype=np.int32),
         np.array(indptr, dtype=np.int32)), shape=shape)


# Stored exactly as given: SciPy's constructor keeps order, zeros, duplicates.
MATRICES = {
    "general": lambda: sp.random(6, 9, density=0.35, format="csr", random_state=7),
    "empty-rows": lambda: csr([1.5, -2.0], [3, 0], [0, 0, 1, 1, 2, 2], (5, 4)),
    "explicit-zeros": lambda: csr([0.0, 2.0, -0.0], [1, 2, 0], [0, 2, 3], (2, 3)),
    "duplicates": lambda: csr([1.0, 2.0, 4.0, 8.0], [1, 1, 0, 1], [0, 2, 4], (2, 2)),
    "unsorted": lambda: csr([1.0, 2.0, 3.0, 4.0, 5.0], [3, 0, 2, 4, 1], [0, 3, 5], (2, 5)),
    "no-entries": lambda: sp.csr_matrix((3, 4)),
    "no-rows": lambda: sp.csr_matrix((0, 4)),
    "no-columns": lambda: sp.csr_matrix((3, 0)),
    "zero-by-zero": lambda: sp.csr_matrix((0, 0)),
}


def with_index_dtype(m, dtype):
    """A copy of a compressed or COO matrix with index arrays of `dtype`
    (SciPy keeps them as set)."""
    m = m.copy()
    if m.format == "coo":
        set_coo_index(m, row=m.row.astype(dtype), col=m.col.astype(dtype))
    else:
        m.indptr, m.indices = m.indptr.astype(dtype), m.indices.astype(dtype)
    return m


@pytest.fixture(params=[np.int32, np.int64], ids=["int32", "int64"])
def index_dtype(request):
    return request.param


@pytest.fixture(params=[sp.csr_matrix, sp.csr_array], ids=["matrix", "array"])
def csr_class(request):
    return request.param


@pytest.fixture(params=list(MATRICES), ids=list(MATRICES))
def matrix(request, index_dtype, csr_class):
    """Each table matrix as CSR of the class and index type of the run."""
    return with_index_dtype(csr_class(MATRICES[request.param]()), index_dtype)


def assert_same_csr(got, want, index_dtype=np.int32):
    assert isinstance(got, sp.csr_matrix)
    assert got.shape == want.shape
    assert got.indptr.dtype == got.indices.dtype == index_dtype
    np.testing.assert_array_equal(got.indptr, want.indptr)
    np.testing.assert_array_equal(got.indices, want.indices)
    np.testing.assert_array_equal(got.data, want.data)
    got.check_format(full_check=True)


def rows_of(m):
    return [(m.indices[m.indptr[i]:m.indptr[i + 1]].tolist(),
             m.data[m.indptr[i]:m.indptr[i + 1]].tolist()) for i in range(len(m.indptr) - 1)]


# ---------------------------------------------------------------- views


def test_views_keep_the_index_type_and_read_every_entry(matrix, index_dtype):
    info = ct.csr_info(matrix)
    assert info == {"nrows": matrix.shape[0], "ncols": matrix.shape[1], "nnz": matrix.nnz,
                    "index_dtype": np.dtype(index_dtype).name, "copied": False}
    assert ct.csr_slices(matrix) == rows_of(matrix)
    csc = matrix.tocsc()
    assert ct.csc_info(csc)["nnz"] == matrix.nnz
    assert ct.csc_slices(csc) == rows_of(csc)
    coo = with_index_dtype(matrix.tocoo(), index_dtype)
    assert ct.coo_info(coo)["index_dtype"] == np.dtype(index_dtype).name
    assert ct.coo_entries(coo) == list(zip(coo.row.tolist(), coo.col.tolist(), coo.data.tolist()))


@pytest.mark.parametrize("cls", [sp.csc_matrix, sp.csc_array, sp.coo_matrix, sp.coo_array])
def test_views_accept_the_matrix_and_array_classes(cls):
    m = cls(MATRICES["unsorted"]())
    info = ct.coo_info(m) if m.format == "coo" else ct.csc_info(m)
    assert (info["nrows"], info["ncols"], info["nnz"]) == (2, 5, 5)


def test_an_index_beyond_int32_is_read_whole():
    m = with_index_dtype(csr([2.0], [0], [0, 1], (1, BIG + 1)), np.int64)
    m.indices[0] = BIG
    assert ct.csr_slices(m) == [([BIG], [2.0])]
    narrow = sp.csr_matrix((m.data, m.indices, m.indptr), shape=(1, BIG))  # not checked
    with pytest.raises(ValueError, match=f"column index {BIG} of entry 0 is outside"):
        ct.csr_info(narrow)


def test_indices_of_mixed_types_are_read_as_int64():
    m = MATRICES["unsorted"]()
    m.indptr = m.indptr.astype(np.int64)
    info = ct.csr_info(m)
    assert (info["index_dtype"], info["copied"]) == ("int64", True)
    assert ct.csr_slices(m) == rows_of(m)


def misaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(a.dtype)
    out[:] = a
    assert not out.flags.aligned
    return out


LAYOUTS = {
    "strided": lambda a: np.repeat(a, 2)[::2],
    "reversed-copy": lambda a: a[::-1].copy()[::-1],
    "misaligned": misaligned,
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("name", ["indptr", "indices", "data"])
def test_strided_or_misaligned_arrays_are_read_through_a_copy(layout, name, index_dtype):
    m = with_index_dtype(MATRICES["duplicates"](), index_dtype)
    want = rows_of(m)
    setattr(m, name, layout(getattr(m, name)))
    assert ct.csr_info(m)["copied"] is True
    assert ct.csr_slices(m) == want
    np.testing.assert_array_equal(ct.matvec(m, np.arange(2.0)), m @ np.arange(2.0))


def test_unused_storage_after_the_entries_is_ignored():
    m = MATRICES["unsorted"]()
    m.indptr = np.array([0, 2, 3], dtype=np.int32)  # entries 3 and 4 unused
    assert ct.csr_info(m)["nnz"] == 3
    assert ct.csr_slices(m) == [([3, 0], [1.0, 2.0]), ([2], [3.0])]


def set_arrays(**arrays):
    def change(m):
        for name, value in arrays.items():
            value = np.array(value, dtype=getattr(m, name).dtype)
            if name in ("row", "col"):
                set_coo_index(m, **{name: value})
            else:
                setattr(m, name, value)
    return change


# Faults of a 2 x 5 CSR matrix [0, 3, 5 | 3, 0, 2, 4, 1]; the same arrays
# make a 5 x 2 CSC matrix.
COMPRESSED_FAULTS = {
    "short-indptr": (set_arrays(indptr=[0, 3]), "indptr has 2 entries, expected one more than"),
    "indptr-not-from-zero": (set_arrays(indptr=[1, 3, 5]), "indptr starts at 1"),
    "indptr-decreasing": (set_arrays(indptr=[0, 4, 3]), r"indptr decreases at \w+ 1 \(4 then 3\)"),
    "indptr-beyond-entries": (set_arrays(indptr=[0, 3, 6]), "indptr ends at 6, beyond the 5"),
    "data-longer": (set_arrays(data=[1.0] * 6), "indices has 5 entries but data has 6"),
    "index-too-large": (set_arrays(indices=[3, 0, 2, 9, 1]), "index 9 of entry 3 is outside"),
    "negative-index": (set_arrays(indices=[3, -1, 2, 4, 1]), "index -1 of entry 1 is outside"),
}


@pytest.mark.parametrize("fault", COMPRESSED_FAULTS.values(), ids=COMPRESSED_FAULTS.keys())
@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_malformed_compressed_structure_is_refused(fault, fmt, index_dtype):
    change, message = fault
    m = MATRICES["unsorted"]()
    if fmt == "csc":
        m = sp.csc_matrix((m.data, m.indices, m.indptr), shape=(5, 2))
    m = with_index_dtype(m, index_dtype)
    change(m)
    info = ct.csr_info if fmt == "csr" else ct.csc_info
    with pytest.raises(ValueError,
                       match=f"malformed {fmt.upper()} matrix of shape .*: .*{message}"):
        info(m)


COO_FAULTS = {
    "row-short": (set_arrays(row=[0, 1]), "row, col and data have 2, 3 and 3 entries"),
    "data-long": (set_arrays(data=[1.0] * 4), "have 3, 3 and 4 entries"),
    "row-too-large": (set_arrays(row=[0, 2, 1]), "row index 2 of entry 1 is outside \\[0, 2\\)"),
    "negative-col": (set_arrays(col=[0, 1, -3]), "column index -3 of entry 2 is outside"),
}


@pytest.mark.parametrize("fault", COO_FAULTS.values(), ids=COO_FAULTS.keys())
def test_malformed_coo_structure_is_refused(fault, index_dtype):
    change, message = fault
    m = with_index_dtype(sp.coo_matrix(([1.0, 2.0, 3.0], ([0, 1, 1], [2, 0, 1])), shape=(2, 3)),
                         index_dtype)
    change(m)
    with pytest.raises(ValueError, match=message):
        ct.coo_info(m)


class ShapedCsr(sp.csr_matrix):
    """A CSR matrix whose shape attribute says what the test wants."""

    @property
    def shape(self):
        return getattr(self, "claimed", self._shape)


@pytest.mark.parametrize("shape, error", [
    ("ab", TypeError),
    (5, TypeError),
    ((2**70, 3), ValueError),
    ((2,), ValueError),
    ((2, 3, 1), ValueError),
    ((-1, 3), ValueError),
])
def test_shapes_other_than_two_non_negative_ints_are_refused(shape, error):
    m = ShapedCsr(MATRICES["unsorted"]())
    m.claimed = shape
    with pytest.raises(error):
        ct.csr_info(m)


def test_a_claimed_shape_beyond_any_array_is_refused():
    m = ShapedCsr(MATRICES["unsorted"]())
    m.claimed = (2**63 - 1, 5)
    with pytest.raises(ValueError, match=r"shape \(9223372036854775807, 5\): it stores shape"):
        ct.csr_info(m)
    m._shape = m.claimed
    with pytest.raises(ValueError, match="indptr has 3 entries, expected one more than"):
        ct.csr_info(m)
    with pytest.raises(ValueError, match="too many rows"):
        ct.transpose(sp.csr_matrix((1, 2**63 - 1)))


@pytest.mark.parametrize("operand, message", [
    (np.eye(2), "expected a sparse matrix in CSR format, got numpy.ndarray"),
    (sp.coo_matrix(np.eye(2)), "in CSR format, got coo_matrix"),
    ([[1.0]], "got list"),
])
def test_other_operands_are_refused(operand, message):
    with pytest.raises(TypeError, match=message):
        ct.csr_info(operand)


@pytest.mark.parametrize("name, value, message", [
    ("data", np.array([1, 2, 3, 4, 5]), "CSR matrix data must be of dtype float64, got int64"),
    ("indices", np.array([3, 0, 2, 4, 1], dtype=np.int16), "int32 or int64, got int16"),
    ("indices", np.array([3.0, 0, 2, 4, 1]), "int32 or int64, got float64"),
    ("indptr", [0, 3, 5], "CSR matrix indptr must be a NumPy array, got list"),
])
def test_arrays_of_other_types_are_refused(name, value, message):
    m = MATRICES["unsorted"]()
    setattr(m, name, value)
    with pytest.raises(TypeError, match=message):
        ct.csr_info(m)


def test_writable_values_must_be_the_matrix_s_own_writable_array():
    m = MATRICES["unsorted"]()
    assert ct.csr_info(m, writable=True)["copied"] is False
    m.data = np.repeat(m.data, 2)[::2]
    with pytest.raises(ValueError, match="cannot be changed in place"):
        ct.csr_info(m, writable=True)
    m.data = m.data.copy()
    m.data.flags.writeable = False
    with pytest.raises(ValueError):
        ct.csr_info(m, writable=True)
    assert ct.csr_info(m)["nnz"] == 5


# ---------------------------------------------------- stacking and copies


BLOCK_LISTS = {
    "general": lambda: [MATRICES["general"](),
                        sp.random(6, 4, density=0.5, format="csr", random_state=3)],
    "unsorted": lambda: [MATRICES["unsorted"](), sp.csr_matrix((2, 3)), MATRICES["unsorted"]()],
    "zeros-and-duplicates": lambda: [MATRICES["explicit-zeros"](), MATRICES["duplicates"]()],
    "empty-rows": lambda: [MATRICES["empty-rows"](), MATRICES["empty-rows"]()],
    "no-columns": lambda: [MATRICES["no-columns"](), csr([1.0], [1], [0, 0, 1, 1], (3, 2)),
                           MATRICES["no-columns"]()],
    "no-rows": lambda: [MATRICES["no-rows"](), sp.csr_matrix((0, 2))],
    "single": lambda: [MATRICES["unsorted"]()],
}


@pytest.mark.parametrize("make", BLOCK_LISTS.values(), ids=BLOCK_LISTS.keys())
def test_hstack_matches_scipy(make, index_dtype, csr_class):
    blocks = make()
    want = sp.hstack(blocks, format="csr")
    got = ct.hstack([with_index_dtype(csr_class(b), index_dtype) for b in blocks])
    assert_same_csr(got, want)


def test_hstack_takes_blocks_of_either_index_type():
    blocks = [MATRICES["unsorted"](), with_index_dtype(MATRICES["unsorted"](), np.int64)]
    assert_same_csr(ct.hstack(blocks), sp.hstack(blocks, format="csr"))


def test_hstack_widens_indices_when_the_columns_need_it():
    wide = sp.csr_matrix((np.array([1.0, 2.0]), np.array([BIG - 1, 0]), np.array([0, 1, 2])),
                         shape=(2, BIG))
    got = ct.hstack([wide, csr([3.0], [1], [0, 1, 1], (2, 2))])
    assert got.shape == (2, BIG + 2)
    assert got.indices.dtype == np.int64
    assert got.indices.tolist() == [BIG - 1, BIG + 1, 0]
    assert got.indptr.tolist() == [0, 2, 3]


@pytest.mark.parametrize("blocks, error", [
    ([], ValueError),
    ([sp.csr_matrix((2, 3)), sp.csr_matrix((3, 3))], ValueError),
    ([sp.csr_matrix((2, 3)), sp.coo_matrix((2, 3))], TypeError),
])
def test_hstack_refuses_blocks_that_do_not_stack(blocks, error):
    with pytest.raises(error):
        ct.hstack(blocks)


def test_block_diag_matches_scipy(index_dtype):
    blocks = [sp.coo_matrix(MATRICES[k]()) for k in ("duplicates", "no-entries", "explicit-zeros",
                                                     "general")]
    want = sp.block_diag(blocks, format="coo")
    got = ct.block_diag([with_index_dtype(b, index_dtype) for b in blocks])
    assert isinstance(got, sp.coo_matrix) and got.shape == want.shape
    assert got.row.dtype == got.col.dtype == np.int32
    for name in ("row", "col", "data"):
        np.testing.assert_array_equal(getattr(got, name), getattr(want, name))
    assert not got.has_canonical_format
    np.testing.assert_array_equal(got.toarray(), want.toarray())


@pytest.mark.parametrize("convert", [sp.csc_matrix, sp.csc_array], ids=["matrix", "array"])
def test_transposes_and_copies_match_scipy(matrix, convert):
    assert_same_csr(ct.transpose(matrix), sp.csr_matrix(matrix.T))
    csc = convert(sp.csc_matrix((matrix.data, matrix.indices, matrix.indptr),
                                shape=matrix.shape[::-1]))
    assert_same_csr(ct.csc_to_csr(csc), csc.tocsr())
    assert_same_csr(ct.to_coo(matrix).tocsr(), matrix.tocoo().tocsr())
    coo = ct.to_coo(matrix)
    np.testing.assert_array_equal(coo.row, np.repeat(np.arange(matrix.shape[0]),
                                                     np.diff(matrix.indptr)))
    np.testing.assert_array_equal(coo.col, matrix.indices)
    np.testing.assert_array_equal(coo.data, matrix.data)


def test_sorting_keeps_the_order_of_duplicates():
    m = csr([1.0, 2.0, 3.0, 4.0, 5.0], [2, 0, 2, 0, 1], [0, 5], (1, 3))
    got = ct.sorted(m)
    assert got.indices.tolist() == [0, 0, 1, 2, 2]
    assert got.data.tolist() == [2.0, 4.0, 5.0, 1.0, 3.0]
    assert m.indices.tolist() == [2, 0, 2, 0, 1]  # the argument is not sorted


@pytest.mark.parametrize("name", [k for k in MATRICES if k != "duplicates"])
def test_sorting_matches_scipy_without_duplicates(name, index_dtype):
    m = with_index_dtype(MATRICES[name](), index_dtype)
    assert_same_csr(ct.sorted(m), m.sorted_indices())


def test_coo_to_csr_keeps_stored_order_and_duplicates(index_dtype):
    coo = sp.coo_matrix(([1.0, 2.0, 3.0, 4.0, 0.0], ([2, 0, 2, 0, 1], [1, 3, 1, 0, 2])),
                        shape=(4, 4))
    coo = with_index_dtype(coo, index_dtype)
    got = ct.coo_to_csr(coo)
    assert got.indptr.tolist() == [0, 2, 3, 5, 5]
    assert got.indices.tolist() == [3, 0, 2, 1, 1]
    assert got.data.tolist() == [2.0, 4.0, 0.0, 1.0, 3.0]
    np.testing.assert_array_equal(got.toarray(), coo.toarray())


@pytest.mark.parametrize("dense", [
    np.array([[0.0, -0.0, 2.5], [np.nan, 0.0, 1.0]]),
    np.arange(12).reshape(3, 4) % 3,
    np.asfortranarray(np.arange(12.0).reshape(3, 4) - 5),
    np.arange(20.0).reshape(4, 5)[::2, ::-2],
    np.array([0.0, 3.0, 0.0, 4.0]),
    np.zeros((0, 3)),
    np.zeros((3, 0)),
], ids=["zeros-and-nan", "int", "fortran", "strided", "one-dimensional", "no-rows", "no-columns"])
def test_dense_to_csr_matches_scipy(dense):
    assert_same_csr(ct.dense_to_csr(dense), sp.csr_matrix(dense, dtype=np.float64))


def test_dense_to_csr_refuses_other_dimensions():
    for dense in (np.float64(3.0), np.zeros((2, 2, 2))):
        with pytest.raises(ValueError, match="one or two dimensions"):
            ct.dense_to_csr(dense)


# ------------------------------------------ scaling, products, gathers


def test_row_scaling_changes_the_matrix_s_own_data(matrix):
    factors = np.linspace(-2.0, 3.0, matrix.shape[0])
    data = matrix.data
    want = data * np.repeat(factors, np.diff(matrix.indptr))
    ct.scale_rows(matrix, factors)
    assert matrix.data is data
    np.testing.assert_array_equal(data, want)


@pytest.mark.parametrize("counts", [[40, 35, 50], [0, 0, 3, 1, 0, 2, 0, 0], [0, 0, 0]],
                         ids=["long-rows", "short-rows-some-empty", "no-entries"])
def test_row_scaling_of_long_and_short_rows(counts, index_dtype):
    rng = np.random.default_rng(2)
    indptr = np.concatenate([[0], np.cumsum(counts)])
    m = csr(rng.standard_normal(indptr[-1]), rng.integers(0, 60, indptr[-1]), indptr,
            (len(counts), 60))
    m = with_index_dtype(m, index_dtype)
    factors = rng.standard_normal(len(counts))
    want = m.data * np.repeat(factors, counts)
    ct.scale_rows(m, factors)
    np.testing.assert_array_equal(m.data, want)


def test_scaling_by_one_number_keeps_stored_zeros(matrix):
    want = matrix.data * 0.0
    ct.scale(matrix, 0.0)
    np.testing.assert_array_equal(matrix.data, want)
    assert matrix.nnz == len(want)


@pytest.mark.parametrize("spoil, factors, error", [
    (set_arrays(indices=[3, 0, 2, 7, 1]), np.ones(2), ValueError),
    (set_arrays(indptr=[0, 6, 5]), np.ones(2), ValueError),
    (lambda m: None, np.ones(3), ValueError),
    (lambda m: None, np.ones(2, dtype=np.int64), TypeError),
], ids=["index-out-of-range", "indptr-decreasing", "factor-count", "factor-dtype"])
def test_scaling_refused_leaves_the_data_unchanged(spoil, factors, error, index_dtype):
    m = with_index_dtype(MATRICES["unsorted"](), index_dtype)
    spoil(m)
    before = m.data.copy()
    with pytest.raises(error):
        ct.scale_rows(m, factors)
    np.testing.assert_array_equal(m.data, before)


def test_products_with_a_vector_match_scipy_bit_for_bit(matrix):
    rng = np.random.default_rng(5)
    x = rng.standard_normal(matrix.shape[1]) * 1e3
    y = rng.standard_normal(matrix.shape[0])
    got = ct.matvec(matrix, x)
    assert got.dtype == np.float64 and got.shape == (matrix.shape[0],)
    assert got.tobytes() == np.asarray(matrix @ x).tobytes()
    want = y.copy()
    want += matrix @ x
    assert ct.matvec_add(matrix, x, y).tobytes() == want.tobytes()


def test_products_sum_rows_in_stored_order():
    # 1e16 + 1 - 1e16 is 0 in this order and 1 in sorted order.
    m = csr([1e16, 1.0, -1e16], [2, 0, 1], [0, 3], (1, 3))
    assert ct.matvec(m, np.ones(3))[0] == (m @ np.ones(3))[0] == 0.0


@pytest.mark.parametrize("x, error", [
    (np.ones(4), ValueError), (np.ones(6), ValueError), (np.ones(5, dtype=np.float32), TypeError),
])
def test_products_refuse_vectors_that_do_not_fit(x, error):
    with pytest.raises(error):
        ct.matvec(MATRICES["unsorted"](), x)


def test_products_read_strided_vectors():
    m = MATRICES["general"]()
    x = np.arange(18.0)[::2]
    np.testing.assert_array_equal(ct.matvec(m, x), m @ x)


@pytest.mark.parametrize("rows", [[0, 2, 2, 5, 0], [], [3], list(range(6))[::-1]],
                         ids=["repeats", "none", "one", "reversed"])
def test_take_rows_matches_scipy_row_indexing(rows, index_dtype):
    m = MATRICES["general"]()
    m.indices = m.indices[::-1].copy()  # unsorted rows stay unsorted
    assert_same_csr(ct.take_rows(m, np.array(rows, dtype=index_dtype)),
                    m[np.array(rows, dtype=np.int64)])


def test_take_rows_replicates_one_row_as_a_kronecker_product():
    row = csr([2.0, 0.0, 3.0], [4, 1, 0], [0, 3], (1, 5))
    got = ct.take_rows(row, np.zeros(4, dtype=np.int32))
    np.testing.assert_array_equal(got.toarray(), sp.kron(np.ones((4, 1)), row).toarray())
    assert got.nnz == 12


@pytest.mark.parametrize("times", [0, 1, 4])
def test_repeat_row_stacks_copies_of_the_one_row(times, index_dtype):
    row = with_index_dtype(csr([2.0, 0.0, 3.0], [4, 1, 0], [0, 3], (1, 5)), index_dtype)
    got = ct.repeat_row(row, times)
    assert got.shape == (times, 5) and got.indptr.dtype == np.int32
    np.testing.assert_array_equal(got.toarray(), np.tile(row.toarray(), (times, 1)))
    # Stored order and the stored zero kept in every row.
    np.testing.assert_array_equal(got.indices, np.tile(row.indices, times))
    np.testing.assert_array_equal(got.data, np.tile(row.data, times))
    with pytest.raises(ValueError, match="matrix of 6 rows"):
        ct.repeat_row(MATRICES["general"](), 2)


@pytest.mark.parametrize("rows", [[0, 6], [-1]])
def test_take_rows_refuses_rows_outside_the_matrix(rows):
    with pytest.raises(IndexError, match=f"row {rows[-1]} is outside a matrix of 6 rows"):
        ct.take_rows(MATRICES["general"](), np.array(rows))


def test_gather_by_either_index_type(index_dtype):
    values = np.arange(10.0) * 1.5
    idx = np.array([9, 0, 3, 3], dtype=index_dtype)
    np.testing.assert_array_equal(ct.gather(values, idx), values[idx])
    with pytest.raises(IndexError):
        ct.gather(values, np.array([10], dtype=index_dtype))


# ------------------------------------------------------------ references


def test_large_transposes_match_scipy(index_dtype):
    """Past 2**16 entries the transpose groups its entries first; the result
    is the same, duplicates in stored order."""
    rng = np.random.default_rng(5)
    m = sp.random(700, 3000, density=0.05, format="csr", random_state=rng)
    m = sp.csr_matrix((np.concatenate([m.data, [7.0, 9.0]]),
                       np.concatenate([m.indices, [2999, 2999]]),
                       np.concatenate([m.indptr, [m.nnz + 2]])), shape=(701, 3000))
    assert m.nnz > 2**16
    assert_same_csr(ct.transpose(with_index_dtype(m, index_dtype)), sp.csr_matrix(m.T))


PRODUCTS = {
    "general": (lambda: sp.random(5, 7, density=0.4, format="csr", random_state=1),
                lambda: sp.random(7, 6, density=0.4, format="csr", random_state=2)),
    "cancelling": (lambda: csr([1.0, 1.0], [0, 1], [0, 2], (1, 2)),
                   lambda: csr([2.0, -2.0, 3.0], [0, 0, 1], [0, 2, 3], (2, 2))),
    "duplicates": (lambda: MATRICES["duplicates"](), lambda: MATRICES["unsorted"]()[:, :2].T),
    "no-entries": (lambda: sp.csr_matrix((3, 4)), lambda: MATRICES["general"]()[:4]),
    "empty-inner": (lambda: sp.csr_matrix((3, 0)), lambda: sp.csr_matrix((0, 2))),
}


@pytest.mark.parametrize("make", PRODUCTS.values(), ids=PRODUCTS.keys())
def test_sparse_products_match_scipy(make, index_dtype):
    b, a = (sp.csr_matrix(f()) for f in make)
    got = ct.matmul(with_index_dtype(b, index_dtype), with_index_dtype(a, index_dtype))
    want = (b @ a).tocsr()
    assert isinstance(got, sp.csr_matrix) and got.shape == want.shape
    np.testing.assert_array_equal(got.toarray(), want.toarray())
    assert 0.0 not in got.data  # sums that cancel are not stored
    got.check_format(full_check=True)


def test_a_product_of_matrices_that_do_not_chain_is_refused():
    with pytest.raises(ValueError, match="3 columns and 2 rows"):
        ct.matmul(sp.csr_matrix((2, 3)), sp.csr_matrix((2, 3)))


@pytest.mark.parametrize("m", [0, 1, 3])
def test_kronecker_maps_match_scipy(matrix, m):
    want = sp.csr_matrix(sp.kron(matrix, sp.eye(m), format="csr"))
    got = ct.kron_identity(matrix, m)
    assert got.shape == want.shape
    np.testing.assert_array_equal(got.toarray(), want.toarray())
    assert got.nnz == matrix.nnz * m  # stored entries kept, zeros included


@pytest.mark.scipy_expresses("1d sparse arrays")
@pytest.mark.parametrize("build", [sp.coo_array, sp.csr_array], ids=["coo", "csr"])
def test_a_one_dimensional_sparse_array_is_one_row(build):
    got = ct.to_csr_float64(build(np.array([1.0, 0, 2])))
    assert got.shape == (1, 3) and got.toarray().tolist() == [[1.0, 0.0, 2.0]]


@pytest.mark.parametrize("values", [np.ones((2, 2)) * 1j, sp.csr_matrix(np.eye(2) * 1j)],
                         ids=["dense", "sparse"])
def test_complex_values_are_refused(values):
    with pytest.raises(TypeError, match="complex128"):
        ct.to_csr_float64(values)


OPERATIONS = {
    "view": lambda m: ct.csr_info(m, writable=True),
    "refused-view": lambda m: ct.coo_info(m),
    "hstack": lambda m: ct.hstack([m, m]),
    "matvec": lambda m: ct.matvec(m, np.ones(5)),
    "refused-matvec": lambda m: ct.matvec(m, np.ones(4)),
    "scale-rows": lambda m: ct.scale_rows(m, np.ones(2)),
    "take-rows": lambda m: ct.take_rows(m, np.array([1, 0])),
    "transpose": lambda m: ct.transpose(m),
    "to-coo": lambda m: ct.to_coo(m),
    "block-diag": lambda m: ct.block_diag([sp.coo_matrix(m)]),
    "matmul": lambda m: ct.matmul(m, m.T.tocsr()),
    "refused-matmul": lambda m: ct.matmul(m, m),
    "kron-identity": lambda m: ct.kron_identity(m, 2),
}


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_no_reference_leaks(op):
    m = MATRICES["unsorted"]()
    held = [m, m.data, m.indices, m.indptr]

    def run(times):
        for _ in range(times):
            try:
                op(m)
            except (TypeError, ValueError):
                pass
        gc.collect()
        return [sys.getrefcount(obj) for obj in held]

    before = run(1)
    assert run(50) == before
