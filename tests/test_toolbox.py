import ctypes
import fractions
import operator

import numpy as np
import pytest
import scipy.sparse as sp

from leakcheck import assert_no_leaks
from tarnexpy import _toolbox as tb


def objects(shape, start=1):
    """An object array of distinct Python ints start, start+1, ..."""
    size = int(np.prod(shape, dtype=np.int64))
    out = np.empty(size, dtype=object)
    out[:] = [start + i for i in range(size)]
    return out.reshape(shape)


def as_numbers(arr):
    return arr.astype(np.int64)


# ---- _isscalar, _isstr ------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    (1, True), (-2.5, True), (True, True), (float("inf"), True),
    (np.int64(2), True), (np.uint8(3), True), (np.float32(1.5), True),
    (np.float64(2.0), True), (np.bool_(False), True),
    (10**400, False),              # float() would overflow
    (1j, False), (np.complex128(1), False), (np.timedelta64(1, "s"), False),
    (fractions.Fraction(1, 2), False),
    ("1", False), (b"1", False), (None, False), ([1], False), ((1,), False),
    (np.array(1.0), False), (np.array([1, 2]), False), (np.array(1, dtype=object), False),
    (sp.csr_matrix(np.eye(2)), False), (object(), False),
])
def test_isscalar(value, expected):
    assert bool(tb._isscalar(value)) is expected
    if expected:
        # What the callers do with an accepted value.
        float(value)
        np.ones(2) * value + value
        assert (value < 2.0) or (value >= 2.0)


def test_isscalar_by_keyword():
    assert tb._isscalar(x=3)


@pytest.mark.parametrize("value, expected", [
    ("a", True), ("", True), (np.str_("a"), True),
    (b"a", False), (1, False), (None, False), (["a"], False),
])
def test_isstr(value, expected):
    assert bool(tb._isstr(value)) is expected


# ---- _broadcast_shapes ----------------------------------------------------------------

@pytest.mark.parametrize("shape, expected", [
    (3, (3,)), (0, (0,)), ((2, 3), (2, 3)), ([2, 3], (2, 3)), ((), ()),
    (np.int64(4), (4,)), ((np.int32(2), True), (2, 1)),
])
def test_broadcast_one_shape(shape, expected):
    out = tb._broadcast_shapes(shape)
    assert out == expected and type(out) is tuple
    assert all(type(d) is int for d in out)
    np.zeros(out)


@pytest.mark.parametrize("shape, error", [
    (-1, ValueError), ((2, -1), ValueError), (2.0, TypeError), ("3", TypeError),
    ((2.0,), TypeError), (None, TypeError), ({2: 3}, TypeError),
])
def test_broadcast_one_shape_refused(shape, error):
    with pytest.raises(error):
        tb._broadcast_shapes(shape)


@pytest.mark.parametrize("s1, s2", [
    ((2, 3), (2, 3)), ((2, 1), (3,)), ((), (4, 5)), ((5, 1, 4), (3, 1)),
    ((0,), (1,)), ((1,), (0, 2)), ((2, 1, 1), (1, 3, 1)), (3, (2, 3)),
])
def test_broadcast_two_shapes(s1, s2):
    assert tb._broadcast_shapes(s1, s2) == np.broadcast_shapes(s1, s2)


@pytest.mark.parametrize("s1, s2", [((2, 3), (4,)), ((2, 3, 3), (4, 3)), ((0,), (2,))])
def test_broadcast_two_shapes_mismatch(s1, s2):
    with pytest.raises(ValueError, match="not broadcastable"):
        tb._broadcast_shapes(s1, s2)


@pytest.mark.parametrize("args", [(), ((1,), (1,), (1,))])
def test_broadcast_shape_count(args):
    with pytest.raises(TypeError):
        tb._broadcast_shapes(*args)


# ---- _matmul_shape ------------------------------------------------------------------

@pytest.mark.parametrize("left, right", [
    ((2, 3), (3, 4)), ((3,), (3,)), ((3,), (3, 2)), ((2, 3), (3,)),
    ((5, 2, 3), (3, 4)), ((3,), (5, 3, 2)), ((5, 1, 2, 3), (4, 3, 2)),
    ((0, 3), (3, 0)), ((2, 0), (0, 3)), ((0,), (0,)),
])
def test_matmul_shape_like_numpy(left, right):
    expected = np.matmul(np.empty(left), np.empty(right)).shape
    assert tb._matmul_shape(left, right) == expected
    assert tb._matmul_shape(shape_left=left, shape_right=right, do_raise=False) == expected


@pytest.mark.parametrize("left, right", [
    ((2, 3), (2,)), ((3,), (2,)), ((2, 3), (4, 5)), ((2, 2, 3), (3, 3, 4)),
    ((), (3,)), ((3,), ()), ((), ()),
])
def test_matmul_shape_mismatch(left, right):
    with pytest.raises(ValueError):
        tb._matmul_shape(left, right, do_raise=True)
    with pytest.raises(ValueError):
        tb._matmul_shape(left, right)
    assert tb._matmul_shape(left, right, do_raise=False) is None


TOO_BIG = "array is too big"


@pytest.mark.parametrize("left, right", [
    ((2**40, 1, 1, 0), (1, 2**40, 0, 1)),       # empty operands, stacked product 2**80
    ((2**63 - 1, 0), (0, 2**63 - 1)),
    ((2**59, 0), (0, 2)),                       # 2**60 cells of 8 bytes
])
def test_matmul_shape_refuses_what_numpy_cannot_make(left, right):
    with pytest.raises(ValueError, match=TOO_BIG):
        tb._matmul_shape(left, right)
    assert tb._matmul_shape(left, right, do_raise=False) is None


@pytest.mark.parametrize("rows", [2**59, 2**60])
def test_matmul_shape_limit_is_numpys(rows):
    # Empty results: NumPy still counts the non-zero extents.
    try:
        np.empty((rows, 0), dtype=object)
    except ValueError:
        with pytest.raises(ValueError, match=TOO_BIG):
            tb._matmul_shape((rows, 0), (0, 0))
    else:
        assert tb._matmul_shape((rows, 0), (0, 0)) == (rows, 0)


# ---- _axis_to_axeslist ----------------------------------------------------------------

@pytest.mark.parametrize("axis, ndim, expected", [
    (None, 3, [-1, -1, -1]), (0, 3, [-1, 0, 1]), (1, 3, [0, -1, 1]), (2, 3, [0, 1, -1]),
    (-1, 3, [0, 1, -1]), (-3, 3, [-1, 0, 1]), (np.int64(0), 2, [-1, 0]),
    (None, 0, []), (0, 1, [-1]),
])
def test_axis_to_axeslist(axis, ndim, expected):
    out = tb._axis_to_axeslist(axis, ndim)
    assert list(out) == expected
    # The result serves as op_axes of a reducing nditer.
    arr = np.arange(int(np.prod(range(2, 2 + ndim)))).reshape(tuple(range(2, 2 + ndim)))
    want = arr.sum(axis=axis)
    it = np.nditer([arr, None], flags=["reduce_ok"],
                   op_flags=[["readonly"], ["readwrite", "allocate"]],
                   op_axes=[list(range(ndim)), list(out)] if ndim else None)
    with it:
        it.operands[1][...] = 0
        for x, y in it:
            y[...] += x
        assert np.array_equal(it.operands[1], want)


@pytest.mark.parametrize("axis, ndim", [(3, 3), (-4, 3), (0, 0), (10**30, 2), (-(10**30), 2)])
def test_axis_out_of_range(axis, ndim):
    with pytest.raises(IndexError):
        tb._axis_to_axeslist(axis=axis, ndim=ndim)


@pytest.mark.parametrize("axis", [1.0, "0", (0, 1), [0], True])
def test_axis_wrong_type(axis):
    with pytest.raises(TypeError):
        tb._axis_to_axeslist(axis, 3)


# ---- _all_refs_match ----------------------------------------------------------------

@pytest.fixture
def cells():
    out = np.empty((3, 4), dtype=object)
    out[...] = [[object() for _ in range(4)] for _ in range(3)]
    return out


@pytest.mark.parametrize("make_pair, expected", [
    (lambda a: (a, a), True),
    (lambda a: (a, a.copy()), True),                     # a copy keeps the references
    (lambda a: (a[::2, 1::2], a[::2, 1::2].copy()), True),
    (lambda a: (a[:, ::-1], np.ascontiguousarray(a[:, ::-1])), True),
    (lambda a: (a.T, np.asfortranarray(a.T)), True),
    (lambda a: (a[0, :0], a[1, :0]), True),              # nothing to write
    (lambda a: (a[::2], a[1::2]), False),
    (lambda a: (a, a.reshape(4, 3)), False),
    (lambda a: (a[:1], a[0]), False),                   # would broadcast: not the same shape
    (lambda a: (a, np.array([[object() for _ in range(4)] for _ in range(3)], dtype=object)),
     False),
    (lambda a: (np.zeros(3), np.zeros(3)), False),
    (lambda a: (a.tolist(), a.tolist()), False),
    (lambda a: (None, a), False),
    (lambda a: (a, 5), False),
])
def test_all_refs_match(cells, make_pair, expected):
    left, right = make_pair(cells)
    assert tb._all_refs_match(left, right) is expected


def test_all_refs_match_last_cell_differs(cells):
    other = cells.copy()
    other[-1, -1] = object()
    assert tb._all_refs_match(cells, other) is False
    assert tb._all_refs_match(a=cells[:, :-1], b=other[:, :-1]) is True


def test_all_refs_match_zero_dim():
    item = object()
    assert tb._all_refs_match(np.array(item, dtype=object), np.array(item, dtype=object))
    assert not tb._all_refs_match(np.array(item, dtype=object), np.array(object(), dtype=object))


# ---- dense kernel -----------------------------------------------------------------------

MATMUL_SHAPES = [
    ((2, 3), (3, 4)), ((3,), (3,)), ((3,), (3, 2)), ((2, 3), (3,)),
    ((2, 2, 3), (3, 4)), ((3,), (2, 3, 2)), ((2, 1, 2, 3), (3, 3, 2)),
    ((2, 0), (0, 3)), ((0, 3), (3, 2)),
]


@pytest.mark.parametrize("left, right", MATMUL_SHAPES)
def test_dense_kernel_like_numpy(left, right):
    a, b = objects(left), objects(right, start=7)
    out = tb._dense_matmul_kernel(a, b, f_multiply=operator.mul, f_sum=sum)
    expected = as_numbers(a) @ as_numbers(b)
    assert isinstance(out, np.ndarray) and out.dtype == object
    assert out.shape == np.shape(expected)
    assert np.array_equal(out.astype(np.int64), expected)


def test_dense_kernel_strided_operands():
    big = objects((4, 6))
    a, b = big[::2, ::-2], big[1:, 3:].T        # (2, 3) and (3, 3), no unit strides
    out = tb._dense_matmul_kernel(a, b, f_multiply=operator.mul, f_sum=sum)
    assert np.array_equal(out.astype(np.int64), as_numbers(a) @ as_numbers(b))


def test_dense_kernel_term_order_and_sum_calls():
    a, b = objects((2, 3)), objects((3, 2), start=10)
    sums = []

    def f_sum(terms):
        sums.append(terms)
        return tuple(terms)

    out = tb._dense_matmul_kernel(a, b, f_multiply=lambda x, y: (x, y), f_sum=f_sum)
    assert len(sums) == 4 and all(type(t) is list for t in sums)
    for i in range(2):
        for j in range(2):
            assert out[i, j] == tuple((a[i, k], b[k, j]) for k in range(3))


def test_dense_kernel_cells_passed_by_identity():
    a = np.array([object(), object()], dtype=object)
    b = np.array([object(), object()], dtype=object)
    out = tb._dense_matmul_kernel(a, b, f_multiply=lambda x, y: (x, y), f_sum=list)
    assert out.shape == ()
    assert all(x is a[k] and y is b[k] for k, (x, y) in enumerate(out[()]))


def test_dense_kernel_empty_terms_still_summed():
    out = tb._dense_matmul_kernel(np.empty((2, 0), dtype=object), np.empty((0, 1), dtype=object),
                                  f_multiply=operator.mul, f_sum=lambda t: ("sum", list(t)))
    assert out.shape == (2, 1)
    assert all(cell == ("sum", []) for cell in out.ravel())


@pytest.mark.parametrize("a, b, error", [
    (objects((2, 3)), objects((2, 3)), ValueError),
    (objects((3,)), objects((2,)), ValueError),
    (np.array(1, dtype=object), objects((1,)), ValueError),
    (objects((2, 2, 3)), objects((3, 3, 1)), ValueError),
    (np.ones((2, 2)), objects((2, 2)), TypeError),
    ([[1, 2]], objects((2, 1)), TypeError),
    (objects((2,)), None, TypeError),
])
def test_dense_kernel_refuses(a, b, error):
    with pytest.raises(error):
        tb._dense_matmul_kernel(a, b, f_multiply=operator.mul, f_sum=sum)


def test_dense_kernel_refuses_a_product_too_big_before_laying_it_out():
    a = np.empty((2**40, 1, 1, 0), dtype=object)
    b = np.empty((1, 2**40, 0, 1), dtype=object)
    with pytest.raises(ValueError, match=TOO_BIG):
        tb._dense_matmul_kernel(a, b, f_multiply=operator.mul, f_sum=sum)


def test_dense_kernel_callbacks_keyword_only_and_errors_propagate():
    a = objects((2,))
    with pytest.raises(TypeError):
        tb._dense_matmul_kernel(a, a, operator.mul, sum)

    def boom(x, y):
        raise KeyError("from callback")

    with pytest.raises(KeyError, match="from callback"):
        tb._dense_matmul_kernel(a, a, f_multiply=boom, f_sum=sum)


def raising(*args):
    raise KeyError("from callback")


KERNEL_CALLS = {
    "dense": lambda a, s: tb._dense_matmul_kernel(a, a.T, f_multiply=lambda x, y: 1, f_sum=len),
    "dense-refused": lambda a, s: tb._dense_matmul_kernel(a, a, f_multiply=raising, f_sum=len),
    "callback-raises": lambda a, s: tb._dense_matmul_kernel(a, a.T, f_multiply=raising,
                                                            f_sum=len),
    "sparse-right": lambda a, s: tb._sparse_right_matmul_kernel(a, s, f_multiply=lambda x, y: x,
                                                                f_sum=list),
    "sparse-left": lambda a, s: tb._sparse_left_matmul_kernel(s, a.T, f_multiply=lambda x, y: y,
                                                              f_sum=list),
    "sparse-malformed": lambda a, s: tb._sparse_right_matmul_kernel(
        a, altered(sp.csr_matrix, "indices", put(0, 99)), f_multiply=raising, f_sum=len),
    "refs-match": lambda a, s: tb._all_refs_match(a, a.copy()),
    "shape-refused": lambda a, s: tb._matmul_shape(a.shape, a.shape),
}


@pytest.mark.parametrize("call", KERNEL_CALLS.values(), ids=KERNEL_CALLS.keys())
def test_kernels_keep_reference_counts(call):
    item = object()
    a = np.array([[item, item]], dtype=object)
    s = sp.csr_matrix(np.array([[1.0, 0.0], [2.0, 3.0]]))
    assert_no_leaks(lambda: call(a, s), operands=(item, a, s, s.data, s.indices, s.indptr))


# ---- sparse kernels ---------------------------------------------------------------------

class NoDense(sp.csr_matrix):
    """A CSR matrix that refuses to become dense."""

    def toarray(self, *args, **kwargs):
        raise AssertionError("sparse matrix was densified")

    todense = toarray

    def __array__(self, *args, **kwargs):
        raise AssertionError("sparse matrix was densified")


SPARSE_DATA = np.array([[0.0, 2.0, 0.0, 1.0],
                        [3.0, 0.0, 0.0, 0.0],
                        [0.0, 0.0, 0.0, -1.5]])

FORMATS = [sp.csr_matrix, sp.csc_matrix, sp.coo_matrix, sp.csr_array, sp.coo_array, NoDense]


def float_cells(shape, start=1):
    return objects(shape, start).astype(float).astype(object)


SPARSE_KERNELS = {"right": tb._sparse_right_matmul_kernel, "left": tb._sparse_left_matmul_kernel}


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("side, cells_shape", [
    ("right", (2, 3)), ("right", (3,)), ("right", (2, 2, 3)),
    ("left", (4, 2)), ("left", (4,)), ("left", (3, 4, 2)),
])
def test_sparse_kernel_matches_dense(fmt, side, cells_shape):
    cells = float_cells(cells_shape)
    spmat = fmt(SPARSE_DATA)
    entry_at = 1 if side == "right" else 0
    entries = []

    def multiply(x, y):
        entries.append((x, y)[entry_at])
        return x * y

    def ordered(sparse_part):
        return (cells, sparse_part) if side == "right" else (sparse_part, cells)

    out = SPARSE_KERNELS[side](*ordered(spmat), f_multiply=multiply, f_sum=sum)
    dense = tb._dense_matmul_kernel(*ordered(SPARSE_DATA.astype(object)),
                                    f_multiply=operator.mul, f_sum=sum)
    assert out.dtype == object and out.shape == dense.shape
    assert np.allclose(out.astype(float), dense.astype(float))
    contracted = SPARSE_DATA.shape[0 if side == "right" else 1]
    assert len(entries) == cells.size // contracted * np.count_nonzero(SPARSE_DATA)
    assert all(type(entry) is float and entry != 0 for entry in entries)


def test_sparse_kernels_argument_order_and_empty_lines():
    spmat = sp.coo_matrix(([5.0], ([0], [1])), shape=(2, 2))
    cells = np.array([object(), object()], dtype=object)
    right = tb._sparse_right_matmul_kernel(cells, spmat, f_multiply=lambda x, y: (x, y),
                                           f_sum=tuple)
    assert right[0] == () and right[1] == ((cells[0], 5.0),)
    left = tb._sparse_left_matmul_kernel(spmat, cells, f_multiply=lambda x, y: (x, y),
                                         f_sum=tuple)
    assert left[0] == ((5.0, cells[1]),) and left[1] == ()


def test_sparse_entries_keep_integer_type():
    seen = []
    tb._sparse_right_matmul_kernel(objects((1, 2)), sp.csr_matrix(np.array([[1], [3]])),
                                   f_multiply=lambda x, y: seen.append(y) or x, f_sum=len)
    assert seen == [1, 3] and all(type(v) is int for v in seen)


@pytest.mark.parametrize("kernel, args", [
    (tb._sparse_right_matmul_kernel, (objects((2, 2)), sp.csr_matrix(SPARSE_DATA))),
    (tb._sparse_right_matmul_kernel, (objects((4,)), sp.csr_matrix(SPARSE_DATA))),
    (tb._sparse_left_matmul_kernel, (sp.csr_matrix(SPARSE_DATA), objects((3, 2)))),
    (tb._sparse_left_matmul_kernel, (sp.csr_matrix(SPARSE_DATA), np.array(1, dtype=object))),
])
def test_sparse_kernel_shape_mismatch(kernel, args):
    with pytest.raises(ValueError):
        kernel(*args, f_multiply=operator.mul, f_sum=sum)


@pytest.mark.parametrize("kernel, args", [
    (tb._sparse_right_matmul_kernel, (objects((2, 3)), SPARSE_DATA)),
    (tb._sparse_left_matmul_kernel, ([[1.0]], objects((1,)))),
    (tb._sparse_right_matmul_kernel, (np.ones((2, 3)), sp.csr_matrix(SPARSE_DATA))),
])
def test_sparse_kernel_wrong_operand_types(kernel, args):
    with pytest.raises(TypeError):
        kernel(*args, f_multiply=operator.mul, f_sum=sum)


def sparse_product(side, spmat, f_multiply=operator.mul, f_sum=sum):
    """spmat's product with object cells of a fitting shape, on `side`."""
    if side == "right":
        return tb._sparse_right_matmul_kernel(float_cells((2, spmat.shape[0])), spmat,
                                              f_multiply=f_multiply, f_sum=f_sum)
    return tb._sparse_left_matmul_kernel(spmat, float_cells((spmat.shape[1],)),
                                         f_multiply=f_multiply, f_sum=f_sum)


def altered(fmt, name, change):
    """SPARSE_DATA in format `fmt`, its array `name` replaced by change(copy)."""
    spmat = fmt(SPARSE_DATA)
    setattr(spmat, name, change(getattr(spmat, name).copy()))
    return spmat


def put(index, value):
    def change(arr):
        arr[index] = value
        return arr
    return change


# SciPy's format conversions follow these arrays unchecked (an index out of
# range crashed the process when the matrix was converted for the other
# side), so each is refused before any conversion.
MALFORMED = {
    "csr-index": (sp.csr_matrix, "indices", put(0, 99)),
    "csr-indptr-short": (sp.csr_matrix, "indptr", lambda a: a[:-1]),
    "csr-indptr-unsorted": (sp.csr_matrix, "indptr", lambda a: a[::-1].copy()),
    "csr-data-short": (sp.csr_matrix, "data", lambda a: a[:1]),
    "csc-index": (sp.csc_matrix, "indices", put(0, -1)),
    "coo-row": (sp.coo_matrix, "row", put(0, 3)),
    "coo-col-short": (sp.coo_matrix, "col", lambda a: a[:-1]),
    "bsr-index": (sp.bsr_matrix, "indices", put(0, 99)),
    "bsr-indptr": (sp.bsr_matrix, "indptr", put(-1, 10**6)),
}


@pytest.mark.parametrize("side", ["right", "left"])
@pytest.mark.parametrize("fmt, name, change", MALFORMED.values(), ids=MALFORMED.keys())
def test_sparse_kernel_checks_the_matrix_before_converting_it(side, fmt, name, change):
    with pytest.raises(ValueError, match="malformed (CSR|CSC|COO|BSR) matrix"):
        sparse_product(side, altered(fmt, name, change))


def claiming_shape(fmt, shape):
    """A SciPy matrix of `fmt` (csr, checked before it is converted, or lil,
    converted in its read) that reports and stores `shape`, whatever its
    entries."""
    spmat = sp.csr_matrix((2, 2)).asformat(fmt)
    spmat._shape = shape
    return spmat


@pytest.mark.parametrize("fmt", ["csr", "lil"])
@pytest.mark.parametrize("shape, error", [
    (("3", 4), TypeError), ("ab", TypeError), (5, TypeError), ((3.0, 4), TypeError),
    ((2**70, 4), ValueError), ((3, -4), ValueError), ((3,), ValueError), ((1, 2, 3), ValueError),
])
def test_sparse_kernel_refuses_unusable_shapes(fmt, shape, error):
    for kernel, args in [
            (tb._sparse_right_matmul_kernel, (objects((2, 3)), claiming_shape(fmt, shape))),
            (tb._sparse_left_matmul_kernel, (claiming_shape(fmt, shape), objects((4,))))]:
        with pytest.raises(error):
            kernel(*args, f_multiply=operator.mul, f_sum=sum)


class StandIn:
    """No sparse matrix, though it answers as one: a shape and conversions
    to SciPy's CSR and CSC matrices."""

    shape = (1, 1)

    def tocsr(self):
        return sp.csr_matrix(np.ones((1, 1)))

    def tocsc(self):
        return sp.csc_matrix(np.ones((1, 1)))


@pytest.mark.parametrize("side", ["right", "left"])
@pytest.mark.parametrize("spmat", [[[1.0]], StandIn()], ids=["list", "stand-in"])
def test_sparse_kernel_refuses_what_is_no_sparse_matrix(side, spmat):
    operands = (objects((1,)), spmat) if side == "right" else (spmat, objects((1,)))
    message = f"spmat must be a SciPy sparse matrix, got {type(spmat).__name__}"
    with pytest.raises(TypeError, match=message):
        SPARSE_KERNELS[side](*operands, f_multiply=operator.mul, f_sum=sum)


# The line count 2**63 - 1 must not be stepped past: the rows of a matrix on
# the left, which the read checks, and the columns of one on the right,
# which only the conversion to CSC lays out as lines.
@pytest.mark.parametrize("side, shape, message", [
    ("left", (2**63 - 1, 2), "malformed CSR matrix"),
    ("right", (2, 2**63 - 1), "malformed CSC matrix|Maximum allowed dimension exceeded"),
])
def test_sparse_kernel_huge_dimension_without_entries(side, shape, message):
    spmat = claiming_shape("csr", shape)
    with pytest.raises(ValueError, match=message):
        if side == "left":
            tb._sparse_left_matmul_kernel(spmat, objects((2,)), f_multiply=operator.mul,
                                          f_sum=sum)
        else:
            tb._sparse_right_matmul_kernel(objects((0, 2)), spmat,
                                           f_multiply=operator.mul, f_sum=sum)


@pytest.mark.parametrize("side", ["right", "left"])
@pytest.mark.parametrize("fmt", [sp.csr_matrix, sp.csc_matrix, sp.coo_matrix])
def test_sparse_kernel_matrix_without_entries(side, fmt):
    out = sparse_product(side, fmt((3, 3)), f_sum=lambda terms: len(terms))
    assert out.size and not out.astype(int).any()


# ---- text ---------------------------------------------------------------------------------

@pytest.mark.parametrize("text", ["", "abc", "héllo €", "名前"])
def test_text_round_trip(text):
    raw = tb._stringtobytes(s=text)
    assert type(raw) is bytes and raw == text.encode("utf-8")
    assert tb._bytestostring(b=raw) == text
    assert tb._bytestostring(bytearray(raw)) == text


def test_bytestostring_replaces_bad_bytes():
    assert tb._bytestostring(b"a\xffb") == "a\ufffdb"


@pytest.mark.parametrize("func, value, error", [
    (tb._stringtobytes, b"x", TypeError),
    (tb._stringtobytes, 5, TypeError),
    (tb._stringtobytes, "a\0b", ValueError),        # the engine would read only "a"
    (tb._stringtobytes, "\ud800", UnicodeEncodeError),
    (tb._bytestostring, "x", TypeError),
    (tb._bytestostring, None, TypeError),
])
def test_text_refused(func, value, error):
    with pytest.raises(error):
        func(value)


# ---- _ptr -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def ptr():
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(tb.__capi__["_ptr"], b"void *(PyObject *)")
    return ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(address)



class Handle:
    """Looks like a handle: an int where the engine address would be."""

    def __init__(self, value):
        self._enginehandle = value


class Raising:
    @property
    def _enginehandle(self):
        raise RuntimeError("handle lookup failed")


def test_ptr_returns_the_engine_address_of_a_model_or_environment(ptr, model):
    assert ptr(model._cmodel) == model._cmodel._enginehandle != 0
    assert ptr(model._cenv) == model._cenv._enginehandle != 0


@pytest.mark.parametrize("obj, error, message", [
    (None, ValueError, r"Model is not available \(None\)"),
    (object(), TypeError, "Expected a model handle, got object"),
    (Handle(0x1234), TypeError, "Expected a model handle, got Handle"),
    (Raising(), TypeError, "Expected a model handle, got Raising"),
])
def test_ptr_failures(ptr, obj, error, message):
    with pytest.raises(error, match=message):
        ptr(obj)


def test_ptr_of_a_disposed_model(ptr, model):
    cmodel = model._cmodel
    model.dispose()
    with pytest.raises(ValueError, match="Model has been disposed"):
        ptr(cmodel)


def test_an_environment_never_reaches_the_engine_as_a_model(model):
    from tarnexpy import _nucleus

    x = model.addMVar(2)
    model.update()
    x._cmodel = model._cenv
    with pytest.raises(AttributeError):
        x.UB
    with pytest.raises(TypeError, match="expected a model handle"):
        _nucleus._commit_changes(model._cenv)
    assert model.getAttr("VarCount") == 2
