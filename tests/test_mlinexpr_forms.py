"""MLinExpr: the class's members, the two forms and their constructor, the
form test and the compact-shape rule, the shape properties, and zeros."""

import numpy as np
import pytest
import scipy.sparse as sp

from classmembers import assert_members
from tarnexpy._arrayexpr import MLinExpr, MVar
from tarnexpy._nucleus import LinExpr


def cells(n, shape=None):
    arr = np.empty(n, dtype=object)
    for k in range(n):
        arr[k] = LinExpr()
        arr[k].constant = float(k)
    return arr if shape is None else arr.reshape(shape)


@pytest.fixture
def keep_compact():
    """Sets MLinExpr._keep_compact for one test."""
    saved = MLinExpr._keep_compact

    def set_switch(value):
        MLinExpr._keep_compact = value

    yield set_switch
    MLinExpr._keep_compact = saved


# ---- the class ------------------------------------------------------------------

MEMBERS = {
    # name: (kind, parameters, has a docstring)
    "__init__": ("method", "(self, wraponly=None, matmulparts=None, b=None)", False),
    "_is_compact": ("property", None, False),
    "ndim": ("property", None, True),
    "shape": ("property", None, True),
    "size": ("property", None, True),
    "_leading_adim": ("property", None, False),
    "_allows_compact": ("staticmethod", "(shape)", False),
    "zeros": ("classmethod", "(cls, shape)", True),
    "_zeros_full": ("classmethod", "(cls, shape)", False),
    "_add_matmul_part": ("method", "(self, A, x)", False),
    "_concat_matmulparts": ("method", "(self)", False),
    "_extract_Axb": ("method", "(self)", False),
    "_from_compact_affine_expr":
        ("classmethod", "(cls, x_left=None, A=None, x_right=None, b=None)", False),
    "_from_mvar": ("classmethod", "(cls, fromobj, force_full=False)", False),
    "_from_mvar_compact": ("classmethod", "(cls, x)", False),
    "_from_mvar_full": ("classmethod", "(cls, fromobj)", False),
    "_from_var": ("classmethod", "(cls, fromobj)", False),
    "_from_linexpr": ("classmethod", "(cls, fromobj)", False),
    "_from_linexprs": ("classmethod", "(cls, les)", False),
    "_convert_to_full": ("method", "(self)", False),
    "_to_full": ("method", "(self)", False),
    "__repr__": ("method", "(self)", False),
    "__getitem__": ("method", "(self, obj)", False),
    "item": ("method", "(self)", True),
    "__setitem__": ("method", "(self, obj, value)", False),
    "_setitem_linexpr": ("method", "(self, obj, value)", False),
    "_setitem_mlinexpr": ("method", "(self, obj, value)", False),
    "_setitem_iaddable": ("method", "(self, obj, value)", False),
    "clear": ("method", "(self)", True),
    "_clear_compact": ("method", "(self)", False),
    "_clear_full": ("method", "(self)", False),
    "getConstant": ("method", "(self)", True),
    "copy": ("method", "(self)", True),
    "_copy_compact": ("method", "(self)", False),
    "_copy_full": ("method", "(self)", False),
    "_flatten": ("method", "(self)", False),
    "_normalize": ("method", "(self)", False),
    "sum": ("method", "(self, axis=None)", True),
    "getValue": ("method", "(self)", True),
}


def test_members_in_order_of_creation_with_their_kinds_and_parameters():
    assert_members(MLinExpr, MEMBERS)
    assert MLinExpr._from_mvar.__func__.__defaults__ == (False,)
    assert MLinExpr.sum.__defaults__ == (None,)


def test_docstrings_follow_the_section_layout():
    doc = MLinExpr.getValue.__doc__
    assert doc.startswith("\n        ROUTINE:\n          getValue()\n\n        PURPOSE:\n")
    assert doc.endswith("          print(expr.getValue())\n        ")
    assert "        NOTES:\n          This method only works for MLinExpr of size 1.  Calling" \
        in MLinExpr.item.__doc__
    assert MLinExpr.shape.__doc__ == "The shape of the expression, as a tuple of ints"
    assert MLinExpr.__doc__.startswith(
        "\n    Matrix linear expression handle, acting as an array of LinExpr objects.\n")
    assert MLinExpr.__doc__.endswith("we refer you to the NumPy documentation.\n    ")


def test_instances_are_unhashable_true_and_without_length():
    e = MLinExpr.zeros(3)
    with pytest.raises(TypeError):
        len(e)
    assert bool(MLinExpr.zeros(0))
    with pytest.raises(AttributeError):
        e.shape = (1, 3)


# ---- constructor ----------------------------------------------------------------


def test_full_form_wraps_the_array_itself():
    arr = cells(4, (2, 2))
    e = MLinExpr(arr)
    assert vars(e) == {"_learr": arr, "_matmulparts": None, "_const": None}
    assert e._learr is arr and not e._is_compact
    assert (e.shape, e.ndim, e.size) == ((2, 2), 2, 4)


def test_compact_form_shares_the_callers_list_and_constant(make_mvar):
    x = make_mvar((2,))
    parts = [(sp.csr_matrix(np.eye(2)), x)]
    b = np.zeros((1, 2))
    e = MLinExpr(matmulparts=parts, b=b)
    assert e._matmulparts is parts and e._const is b and e._learr is None
    assert e._is_compact and (e.shape, e.ndim, e.size, e._leading_adim) == ((1, 2), 2, 2, 2)
    parts.append("seen by the expression")
    assert len(e._matmulparts) == 2


def test_zero_dimensional_wrap():
    arr = np.empty((), dtype=object)
    arr[()] = LinExpr()
    e = MLinExpr(arr)
    assert (e.shape, e.ndim, e.size) == ((), 0, 1)


def test_empty_compact_form_without_parts_is_valid():
    e = MLinExpr(matmulparts=[], b=np.zeros(0))
    assert e._is_compact and (e.shape, e.size) == ((0,), 0)


def csr(dense, **kw):
    return sp.csr_matrix(np.asarray(dense, dtype=float), **kw)


# Each call fails one assertion of the constructor.
REFUSED = {
    "no arguments": lambda x: MLinExpr(),
    "wraponly and b": lambda x: MLinExpr(cells(1), b=np.zeros(1)),
    "wraponly and empty parts": lambda x: MLinExpr(cells(1), matmulparts=[]),
    "wraponly a list": lambda x: MLinExpr([LinExpr()]),
    "parts without b": lambda x: MLinExpr(matmulparts=[]),
    "b a list": lambda x: MLinExpr(matmulparts=[], b=[0.0]),
    "a part on no elements": lambda x: MLinExpr(
        matmulparts=[(csr(np.zeros((0, 2))), x)], b=np.zeros(0)),
    "int64 data": lambda x: MLinExpr(
        matmulparts=[(sp.csr_matrix(np.eye(2, dtype=np.int64)), x)], b=np.zeros(2)),
    "dense matrix": lambda x: MLinExpr(matmulparts=[(np.eye(2), x)], b=np.zeros(2)),
    "csc matrix": lambda x: MLinExpr(matmulparts=[(sp.csc_matrix(np.eye(2)), x)], b=np.zeros(2)),
    "csr array": pytest.param(
        lambda x: MLinExpr(matmulparts=[(sp.csr_array(np.eye(2)), x)], b=np.zeros(2)),
        marks=pytest.mark.scipy_expresses("sparse arrays apart from matrices")),
    "float indices": lambda x: MLinExpr(matmulparts=[(float_indices(), x)], b=np.zeros(2)),
    "column of variables": lambda x: MLinExpr(
        matmulparts=[(csr(np.eye(2)), MVar(x._vararr.reshape(2, 1)))], b=np.zeros(2)),
    "too few columns": lambda x: MLinExpr(matmulparts=[(csr(np.ones((2, 1))), x)], b=np.zeros(2)),
    "a Var array": lambda x: MLinExpr(matmulparts=[(csr(np.eye(2)), x._vararr)], b=np.zeros(2)),
}


def float_indices():
    m = csr(np.eye(2))
    m.indices = m.indices.astype(float)
    return m


@pytest.mark.parametrize("make", REFUSED.values(), ids=REFUSED.keys())
def test_constructor_assertions_hold_always(make_mvar, make):
    x = make_mvar((2,))
    with pytest.raises(AssertionError) as info:
        make(x)
    assert info.value.args == ()


@pytest.mark.parametrize("parts, error, text", [
    ([("only one",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([(1, 2, 3)], ValueError, "too many values to unpack (expected 2)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
    (None, AssertionError, ""),
])
def test_parts_unpack_as_pairs(parts, error, text):
    with pytest.raises(error) as info:
        MLinExpr(matmulparts=parts, b=np.zeros(2))
    assert str(info.value) == text


def test_failing_constructor_sets_no_attribute(make_mvar):
    x = make_mvar((2,))
    e = MLinExpr.__new__(MLinExpr)
    with pytest.raises(AssertionError):
        e.__init__(matmulparts=[(csr(np.eye(2)), x), (np.eye(2), x)], b=np.zeros(2))
    assert vars(e) == {}


def test_part_rows_are_not_compared_with_the_constant(make_mvar):
    x = make_mvar((2,))
    e = MLinExpr(matmulparts=[(csr(np.eye(2)), x)], b=np.zeros(5))
    assert e.shape == (5,)


# ---- form test, shape rule and properties ------------------------------------------


@pytest.mark.parametrize("attrs", [
    {"_learr": cells(1), "_matmulparts": [], "_const": None},
    {"_learr": cells(1), "_matmulparts": None, "_const": np.zeros(1)},
    {"_learr": None, "_matmulparts": [], "_const": None},
    {"_learr": None, "_matmulparts": None, "_const": None},
], ids=["both-set", "full-with-constant", "compact-without-constant", "neither"])
def test_form_test_and_shape_check_the_invariant(attrs):
    e = MLinExpr.zeros(1)
    vars(e).update(attrs)
    for read in (lambda: e._is_compact, lambda: e.shape, lambda: e.ndim, lambda: e.size):
        with pytest.raises(AssertionError):
            read()


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_constant_matrix_fails_the_shape_assertion():
    e = MLinExpr(matmulparts=[], b=np.matrix([[1.0, 2.0]]))
    with pytest.raises(AssertionError):
        e.shape
    assert e.size == 2


def test_leading_adim_of_a_full_expression_fails():
    with pytest.raises(AttributeError):
        MLinExpr._zeros_full(2)._leading_adim


@pytest.mark.parametrize("shape, allowed", [
    ((), True), ((5,), True), ((1, 5), True), ((5, 1), True), ((0, 5), True), ((1, 1), True),
    ((2, 3), False), ((1, 1, 1), False), ((5, 5, 0), False), ([1, 7], True),
])
def test_compact_shape_rule(shape, allowed):
    assert MLinExpr._allows_compact(shape) is allowed


def test_compact_shape_rule_wants_a_sized_shape():
    with pytest.raises(TypeError):
        MLinExpr._allows_compact(3)


# ---- zeros ---------------------------------------------------------------------------


@pytest.mark.parametrize("shape, norm, compact", [
    (3, (3,), True), ((), (), True), ((0,), (0,), True), ((1, 4), (1, 4), True),
    ((2, 3), (2, 3), False), ((0, 4, 1), (0, 4, 1), False),
])
def test_zeros_takes_the_compact_form_where_allowed(shape, norm, compact):
    e = MLinExpr.zeros(shape)
    assert e.shape == norm and e._is_compact is compact
    if compact:
        assert e._matmulparts == [] and e._const.dtype == np.float64
        assert not e._const.any()
    else:
        assert all(type(c) is LinExpr and (c.constant, c.coeffs, c.vars) == (0.0, [], [])
                   for c in e._learr.flat)


def test_full_zeros_have_distinct_cells():
    e = MLinExpr.zeros((2, 3))
    assert len({id(c) for c in e._learr.flat}) == 6
    e._learr[0, 0].constant = 5.0
    assert [c.constant for c in e._learr.flat] == [5.0] + [0.0] * 5


def test_zeros_full_of_an_empty_shape_has_no_cells():
    e = MLinExpr._zeros_full((0, 4))
    assert not e._is_compact and e._learr.shape == (0, 4)


@pytest.mark.parametrize("switch", [0, 2, 1.5, "1"])
def test_zeros_is_full_unless_the_switch_is_one(keep_compact, switch):
    keep_compact(switch)
    assert not MLinExpr.zeros(3)._is_compact
    keep_compact(True)  # True == 1
    assert MLinExpr.zeros(3)._is_compact


def test_zeros_on_a_subclass_gives_the_subclass():
    class Sub(MLinExpr):
        pass

    assert type(Sub.zeros(3)) is Sub and type(Sub.zeros((2, 2))) is Sub
    assert type(Sub._zeros_full(2)) is Sub


@pytest.mark.parametrize("shape, error", [("a", TypeError), ((-1,), ValueError)])
def test_zeros_refuses_unusable_shapes(shape, error):
    with pytest.raises(error):
        MLinExpr.zeros(shape)
