"""MLinExpr: construction from variables and scalar expressions, conversion
from the compact to the full form, and copies."""

import numpy as np
import pytest
import scipy.sparse as sp

from tarnexpy._arrayexpr import MLinExpr, MVar
from tarnexpy._nucleus import LinExpr

SHAPES = [(), (3,), (1, 3), (3, 1), (1, 1), (2, 3), (0,), (0, 3), (3, 0), (2, 1, 2)]


def identity_value(x, nvars):
    """Coefficients of element i = 1.0 times variable i."""
    coeffs = np.zeros(x.shape + (nvars,))
    for pos, v in np.ndenumerate(x._vararr):
        coeffs[pos + (v._colno,)] = 1.0
    return coeffs


@pytest.fixture
def keep_compact():
    saved = MLinExpr._keep_compact
    yield lambda value: setattr(MLinExpr, "_keep_compact", value)
    MLinExpr._keep_compact = saved


def terms(cell):
    return cell.constant, list(cell.coeffs), list(cell.vars)


# ---- from variables ------------------------------------------------------------------


@pytest.mark.parametrize("force_full", [False, True])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_from_mvar_chooses_the_form_and_keeps_the_value(
        model, make_mvar, dense_value, shape, force_full):
    x = make_mvar(shape)
    before = x._vararr
    e = MLinExpr._from_mvar(x, force_full)
    compact = MLinExpr._allows_compact(shape) and not force_full
    assert e._is_compact is compact and e.shape == shape
    nvars = len(model.variables())
    coeffs, const = dense_value(e, nvars)
    assert np.array_equal(coeffs, identity_value(x, nvars)) and not const.any()
    assert x._vararr is before and x.shape == shape
    if compact and x.size:
        (A, y), = e._matmulparts
        assert A.format == "csr" and A.dtype == np.float64 and A.indices.dtype == np.int32
        assert (A != sp.eye(x.size)).nnz == 0
        assert y.shape == (x.size,) and all(a is b for a, b in zip(y._vararr, x._vararr.flat))
    elif compact:
        assert e._matmulparts == []
    else:
        assert all(terms(c)[1] == [1.0] for c in e._learr.flat)
        assert len({id(c) for c in e._learr.flat}) == x.size


def test_from_mvar_is_full_when_the_switch_is_off(make_mvar, keep_compact):
    keep_compact(0)
    assert not MLinExpr._from_mvar(make_mvar((3,)))._is_compact


def test_from_mvar_of_a_0d_variable_leaves_the_caller_s_handle(make_mvar):
    x = make_mvar(())
    e = MLinExpr._from_mvar(x)
    assert e._is_compact and e.shape == () and x._vararr.shape == ()
    (A, y), = e._matmulparts
    assert A.toarray().tolist() == [[1.0]] and y._vararr[0] is x._vararr[()]


def test_from_mvar_compact_refuses_other_shapes(make_mvar):
    with pytest.raises(AssertionError):
        MLinExpr._from_mvar_compact(make_mvar((2, 3)))


def test_from_mvar_full_refuses_other_cells(make_mvar):
    with pytest.raises(TypeError):
        MLinExpr._from_mvar_full(MVar(np.array([make_mvar((1,))._vararr[0], 5], dtype=object)))


def test_from_mvar_on_a_subclass_gives_the_subclass(make_mvar):
    class Sub(MLinExpr):
        pass

    assert type(Sub._from_mvar(make_mvar((3,)))) is Sub
    assert type(Sub._from_mvar(make_mvar((2, 2)))) is Sub


@pytest.mark.parametrize("make", [lambda v: v, lambda v: LinExpr(2.0, v)], ids=["Var", "LinExpr"])
def test_single_cell_expressions(make_mvar, make):
    v = make_mvar((1,))._vararr[0]
    obj = make(v)
    e = MLinExpr._from_var(obj) if obj is v else MLinExpr._from_linexpr(obj)
    assert not e._is_compact and e.shape == () and type(e._learr) is np.ndarray
    cell = e._learr[()]
    assert type(cell) is LinExpr and cell is not obj
    assert terms(cell) == (0.0, [1.0 if obj is v else 2.0], [v])
    if obj is not v:
        obj.constant = 5.0
        assert cell.constant == 0.0


@pytest.mark.parametrize("build, arg", [
    (MLinExpr._from_var, lambda v: LinExpr(v)),
    (MLinExpr._from_linexpr, lambda v: v),
    (MLinExpr._from_var, lambda v: 1.0),
])
def test_single_cell_builders_refuse_other_types(make_mvar, build, arg):
    with pytest.raises(Exception) as info:
        build(arg(make_mvar((1,))._vararr[0]))
    assert type(info.value) is Exception and str(info.value) == "Wrong type"


def test_from_linexprs_converts_every_element(make_mvar):
    x = make_mvar((3,))
    v0, v1, v2 = x._vararr
    le = LinExpr(2.0, v0)
    one = MLinExpr._from_mvar(MVar(x._vararr[2:]))  # compact, one element
    e = MLinExpr._from_linexprs([le, v1, one, 4.0])
    assert not e._is_compact and e.shape == (4,)
    assert [terms(c) for c in e._learr] == [
        (0.0, [2.0], [v0]), (0.0, [1.0], [v1]), (0.0, [1.0], [v2]), (4.0, [], [])]
    assert e._learr[0] is not le
    nested = MLinExpr._from_linexprs(iter([[v0, v1], [v2, le]]))
    assert nested.shape == (2, 2)


@pytest.mark.parametrize("les, shape", [([], (0,)), ([[], []], (2, 0))])
def test_from_linexprs_of_nothing_is_an_empty_full_expression(les, shape):
    e = MLinExpr._from_linexprs(les)
    assert not e._is_compact and e.shape == shape


def test_from_linexprs_refuses_a_larger_expression(make_mvar):
    with pytest.raises(ValueError):
        MLinExpr._from_linexprs([MLinExpr._from_mvar(make_mvar((2,)))])


# ---- conversion to the full form -----------------------------------------------------


@pytest.fixture
def two_parts(make_mvar):
    """A compact (3,) expression 2 + [x0 + 2 x1, 0 x0, 3 x1] + [x1, -, 4 x2]
    in two parts, both naming x1 in row 0; and its variables."""
    x = make_mvar((3,))
    v0, v1, v2 = x._vararr
    e = MLinExpr._from_compact_affine_expr(
        A=sp.csr_matrix((np.array([1.0, 2.0, 0.0, 3.0]), np.array([0, 1, 0, 1]),
                         np.array([0, 2, 3, 4])), shape=(3, 2)),
        x_right=MVar(x._vararr[:2]), b=2.0)
    e._add_matmul_part(np.array([[1.0, 0.0], [0.0, 0.0], [0.0, 4.0]]), MVar(x._vararr[1:]))
    return e, (v0, v1, v2)


def test_to_full_keeps_stored_order_zeros_and_repeats(two_parts):
    e, (v0, v1, v2) = two_parts
    full = e._to_full()
    assert type(full) is MLinExpr and not full._is_compact and full.shape == (3,)
    assert [terms(c) for c in full._learr] == [
        (2.0, [1.0, 2.0, 1.0], [v0, v1, v1]),
        (2.0, [0.0], [v0]),
        (2.0, [3.0, 4.0], [v1, v2]),
    ]
    assert e._is_compact and len(e._matmulparts) == 1


@pytest.mark.parametrize("shape", [(), (3,), (1, 3), (3, 1), (0,), (0, 3)], ids=str)
def test_to_full_keeps_the_value(model, make_mvar, dense_value, shape):
    x = make_mvar(shape)
    e = MLinExpr._from_mvar(x)
    e._const = np.arange(float(x.size)).reshape(shape) - 1.0
    full = e._to_full()
    nvars = len(model.variables())
    for got, want in zip(dense_value(full, nvars), dense_value(e, nvars)):
        assert np.array_equal(got, want)
    assert full._learr.shape == shape


def test_to_full_without_parts_holds_the_constants():
    e = MLinExpr._from_compact_affine_expr(b=[[1.5, -2.0]])
    full = e._to_full()
    assert [terms(c) for c in full._learr.flat] == [(1.5, [], []), (-2.0, [], [])]


def test_convert_to_full_in_place(two_parts):
    e, _ = two_parts
    before = [terms(c) for c in e._to_full()._learr]
    assert e._convert_to_full() is None
    assert e._matmulparts is None and e._const is None and not e._is_compact
    learr = e._learr
    assert [terms(c) for c in learr] == before
    assert e._convert_to_full() is None and e._learr is learr


# ---- copies ------------------------------------------------------------------------


def test_compact_copy_merges_and_owns_its_arrays(two_parts, make_mvar):
    e, _ = two_parts
    e._add_matmul_part(np.ones((3, 1)), make_mvar((1,)))
    c = e.copy()
    assert c._is_compact and e._is_compact and len(e._matmulparts) == 1
    (A, x), = e._matmulparts
    (B, y), = c._matmulparts
    assert (A != B).nnz == 0 and B.dtype == np.float64
    for a, b in [(A.data, B.data), (A.indices, B.indices), (A.indptr, B.indptr),
                 (e._const, c._const)]:
        assert np.array_equal(a, b) and not np.shares_memory(a, b)
    assert y is not x and y._vararr is x._vararr
    B.data *= 10
    c._const += 1
    assert A.data.max() < 10 and e._const[0] == 2.0


def test_compact_copy_without_parts():
    e = MLinExpr.zeros(2)
    c = e.copy()
    assert c._is_compact and c._matmulparts == [] and c._const is not e._const


def test_copy_with_the_switch_off_converts_first(two_parts, keep_compact):
    e, _ = two_parts
    keep_compact(0)
    c = e.copy()
    assert not e._is_compact and not c._is_compact


def test_full_copy_has_new_cells_over_the_same_variables(two_parts):
    e, (v0, v1, v2) = two_parts
    e._convert_to_full()
    c = e.copy()
    assert not c._is_compact and c._learr is not e._learr
    for a, b in zip(e._learr, c._learr):
        assert a is not b and terms(a) == terms(b)
        assert all(p is q for p, q in zip(a.vars, b.vars))
    c._learr[0].constant = 9.0
    c._learr[0].coeffs[0] = 7.0
    assert terms(e._learr[0])[:2] == (2.0, [1.0, 2.0, 1.0])


def test_full_copy_of_a_strided_view_follows_c_order(make_mvar):
    e = MLinExpr._from_mvar(make_mvar((2, 3)))
    e._learr = e._learr.T[::-1]
    c = e._copy_full()
    assert c.shape == (3, 2)
    assert [terms(a) for a in e._learr.flat] == [terms(b) for b in c._learr.flat]


@pytest.mark.parametrize("shape", [(0,), (2, 0)])
def test_full_copy_of_nothing(shape):
    assert MLinExpr._zeros_full(shape)._copy_full().shape == shape


def test_full_copy_refuses_other_cells():
    arr = np.array([LinExpr(), "text"], dtype=object)
    with pytest.raises(TypeError):
        MLinExpr(arr)._copy_full()
