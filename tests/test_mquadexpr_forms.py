"""MQuadExpr: the class's members, the two forms and their constructor, the
form test and the compact-shape rule, the shape properties, and the zero
factories."""

import numpy as np
import pytest
import scipy.sparse as sp

from classmembers import assert_members
from scipy_features import set_coo_index
from tarnexpy._arrayexpr import MLinExpr, MQuadExpr, MVar
from tarnexpy._nucleus import QuadExpr


def quad_cells(shape):
    arr = np.empty(shape, dtype=object)
    for index in np.ndindex(*arr.shape):
        arr[index] = QuadExpr()
    return arr


def coo(dense, dtype=float):
    return sp.coo_matrix(np.asarray(dense, dtype=dtype))


# ---- the class ------------------------------------------------------------------

MEMBERS = {
    # name: (kind, parameters, has a docstring)
    "__init__": ("method", "(self, qearr=None, quadparts=None, ndle=None)", False),
    "__repr__": ("method", "(self)", False),
    "shape": ("property", None, True),
    "ndim": ("property", None, True),
    "size": ("property", None, True),
    "_is_compact": ("property", None, False),
    "_allows_compact": ("staticmethod", "(shape)", False),
    "item": ("method", "(self)", True),
    "_add_quadpart": ("method", "(self, x, Q, y)", False),
    "_concat_quadparts": ("method", "(self)", False),
    "_extract_xQy": ("method", "(self)", False),
    "_extract_quadexpr": ("method", "(self)", False),
    "_to_full": ("method", "(self)", False),
    "_convert_to_full": ("method", "(self)", False),
    "zeros": ("classmethod", "(cls, shape)", True),
    "_zeros_full": ("classmethod", "(cls, shape)", False),
    "_from_mvar_times_mvar":
        ("classmethod", "(cls, mvar_left, mvar_right, force_full=False)", False),
    "_from_quad_expr": ("classmethod", "(cls, qe)", False),
    "_from_quadfun": ("classmethod", "(cls, x, Q, y, c=None, z=None, d=None)", False),
    "_from_quadfun_compact": ("classmethod", "(cls, x, Q, y, ndle)", False),
    "_from_quadfun_full": ("classmethod", "(cls, x, Q, y, ndle)", False),
    "_from_mlinexpr": ("classmethod", "(cls, ndle, force_full=False)", False),
    "__getitem__": ("method", "(self, obj)", False),
    "__setitem__": ("method", "(self, obj, value)", False),
    "_setitem_linear": ("method", "(self, obj, value)", False),
    "_setitem_mquadexpr": ("method", "(self, obj, value)", False),
    "copy": ("method", "(self)", True),
    "_copy_compact": ("method", "(self)", False),
    "_copy_quadparts": ("method", "(self)", False),
    "_copy_full": ("method", "(self)", False),
    "_normalize": ("method", "(self)", False),
    "_flatten": ("method", "(self)", False),
    "sum": ("method", "(self, axis=None)", True),
    "__iadd__": ("method", "(self, other)", False),
    "_iadd_compact_mquadexpr": ("method", "(self, other)", False),
    "_iadd_full_mquadexpr": ("method", "(self, other)", False),
    "__add__": ("method", "(self, other)", False),
    "_add_full_mlinexpr": ("method", "(self, other)", False),
    "_add_compact_mquadexpr": ("method", "(self, other)", False),
    "_add_full_mquadexpr": ("method", "(self, other)", False),
    "_add_compact_mlinexpr": ("method", "(self, other)", False),
    "__radd__": ("method", "(self, other)", False),
    "__sub__": ("method", "(self, other)", False),
    "__rsub__": ("method", "(self, other)", False),
    "__isub__": ("method", "(self, other)", False),
    "__itruediv__": ("method", "(self, other)", False),
    "__truediv__": ("method", "(self, other)", False),
    "__rtruediv__": ("method", "(self, other)", False),
    "__imul__": ("method", "(self, other)", False),
    "_imul_compact_scalar": ("method", "(self, other)", False),
    "_imul_compact_ndarray": ("method", "(self, other)", False),
    "_imul_full_scalar": ("method", "(self, other)", False),
    "_imul_full_ndarray": ("method", "(self, other)", False),
    "__mul__": ("method", "(self, other)", False),
    "__rmul__": ("method", "(self, other)", False),
    "_mul_compact_ndarray": ("method", "(self, other)", False),
    "_mul_full_ndarray": ("method", "(self, other)", False),
    "__matmul__": ("method", "(self, other)", False),
    "_matmul_compact_ndarray_or_spmatrix": ("method", "(self, other)", False),
    "_matmul_full_ndarray_or_spmatrix": ("method", "(self, other)", False),
    "__rmatmul__": ("method", "(self, other)", False),
    "_rmatmul_compact_ndarray_or_spmatrix": ("method", "(self, other)", False),
    "_rmatmul_full_ndarray_or_spmatrix": ("method", "(self, other)", False),
    "getValue": ("method", "(self)", True),
    "_getConstant": ("method", "(self)", False),
    "clear": ("method", "(self)", True),
    "_clear_quad_array": ("staticmethod", "(qearr)", False),
    "__le__": ("method", "(self, rhs)", False),
    "__ge__": ("method", "(self, rhs)", False),
    "__eq__": ("method", "(self, rhs)", False),
    "__ne__": ("method", "(self, rhs)", False),
    "__pos__": ("method", "(self)", False),
    "__neg__": ("method", "(self)", False),
    "__pow__": ("method", "(self, exponent)", False),
    "__rpow__": ("method", "(self, other)", False),
}


def test_members_in_order_of_creation_with_their_kinds_and_parameters():
    assert_members(MQuadExpr, MEMBERS)
    own = vars(MQuadExpr)
    assert list(own)[:4] == ["__module__", "__doc__", "__array_priority__", "_keep_compact"]
    assert [n for n in own if n not in ("__module__", "__doc__", "__array_priority__",
                                         "_keep_compact", "__hash__", "__dict__",
                                         "__weakref__")] == list(MEMBERS)
    assert MQuadExpr.__hash__ is None


def test_class_docstring():
    assert MQuadExpr.__doc__ == (
        "\n"
        "    Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"
        "    You create such objects through operations with MVar and MLinExpr objects\n"
        "    (add, multipliy, matrix multiply, etc.).  You can create an all-zero\n"
        "    expression using the MQuadExpr.zeros function.\n"
        "\n"
        "    Many concepts, properties and methods of the MQuadxpr class lean on\n"
        "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
        "    shape, dimensions, or broadcasting, we refer you to the NumPy documentation.\n"
        "    ")


@pytest.mark.parametrize("name, first, last", [
    ("zeros", "zeros(shape)", "mqe += 2 * x * x"),
    ("copy", "copy()", "copy += 2.0  # Leaves 'orig' untouched"),
    ("clear", "clear()", "expr.clear()  # All three entries are reset to constant 0.0"),
    ("sum", "sum(axis=None)", "sum_all = expr.sum()  # Sum all elements; result is 0-D"),
    ("getValue", "getValue()", "print(expr.getValue())"),
    ("item", "item()", "method on an MQuadExpr of a different size will raise a ValueError."),
])
def test_docstrings_follow_the_section_layout(name, first, last):
    doc = getattr(MQuadExpr, name).__doc__
    assert doc.startswith(f"\n        ROUTINE:\n          {first}\n\n        PURPOSE:\n")
    assert doc.endswith(f"\n          {last}\n        ")


def test_docstring_details():
    assert ("        ARGUMENTS:\n          axis (int, optional):\n"
            "                Sum along the specified axis.  If set to None, summation takes\n"
            "                place along all axes of this MQuadExpr.\n\n") in MQuadExpr.sum.__doc__
    assert "RETURN VALUE" not in MQuadExpr.copy.__doc__ + MQuadExpr.clear.__doc__
    assert "shape: (int, or tuple of ints):  The requested shape." in MQuadExpr.zeros.__doc__
    assert MQuadExpr.shape.__doc__ == "The shape of the expression, as a tuple of ints"
    assert MQuadExpr.ndim.__doc__ == "The number of dimensions of this expression"
    assert MQuadExpr.size.__doc__ == "The number of elements in this expression"


# ---- constructor ----------------------------------------------------------------


def test_full_form_stores_its_arguments_themselves():
    arr, le = quad_cells((2, 3)), MLinExpr.zeros((2, 3))
    q = MQuadExpr(qearr=arr, ndle=le)
    assert list(vars(q)) == ["_qearr", "_quadparts", "_ndle"]
    assert q._qearr is arr and q._quadparts is None and q._ndle is le
    assert not q._is_compact and (q.shape, q.ndim, q.size) == ((2, 3), 2, 6)


def test_compact_form_shares_the_callers_list(make_mvar):
    x, y = make_mvar((2,)), make_mvar((3,))
    Q = coo(np.ones((2, 3)))
    parts, le = [(x, Q, y)], MLinExpr.zeros((1, 1))
    q = MQuadExpr(quadparts=parts, ndle=le)
    assert list(vars(q)) == ["_qearr", "_quadparts", "_ndle"]
    assert q._quadparts is parts and q._quadparts[0][1] is Q and q._qearr is None
    assert q._is_compact and (q.shape, q.ndim, q.size) == ((1, 1), 2, 1)
    parts.append("seen by the expression")
    assert len(q._quadparts) == 2


@pytest.mark.parametrize("shape, size", [((), 1), ((1, 0), 0), ((0,), 0)])
def test_compact_shapes(shape, size):
    q = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros(shape))
    assert q._is_compact is True and (q.shape, q.ndim, q.size) == (shape, len(shape), size)


def test_int64_indices_and_several_parts_are_accepted(make_mvar):
    x = make_mvar((2,))
    Q = coo(np.eye(2))
    Q.row, Q.col = Q.row.astype(np.int64), Q.col.astype(np.int64)
    q = MQuadExpr(quadparts=[(x, Q, x), (x, coo(np.ones((2, 2))), x)], ndle=MLinExpr.zeros(()))
    assert q._is_compact and len(q._quadparts) == 2


# Each call fails one assertion of the constructor.
REFUSED = {
    "no arguments": lambda x: MQuadExpr(),
    "no linear part": lambda x: MQuadExpr(qearr=quad_cells(1)),
    "cells and an empty list": lambda x: MQuadExpr(
        qearr=quad_cells(1), quadparts=[], ndle=MLinExpr.zeros(1)),
    "broadcast shapes": lambda x: MQuadExpr(qearr=quad_cells(3), ndle=MLinExpr.zeros((1, 3))),
    "no part list": lambda x: MQuadExpr(ndle=MLinExpr.zeros(())),
    "compact of two elements": lambda x: MQuadExpr(quadparts=[], ndle=MLinExpr.zeros(2)),
    "a part on no elements": lambda x: MQuadExpr(
        quadparts=[(x, coo(np.eye(2)), x)], ndle=MLinExpr.zeros(0)),
    "csr matrix": lambda x: MQuadExpr(
        quadparts=[(x, sp.csr_matrix(np.eye(2)), x)], ndle=MLinExpr.zeros(())),
    "coo array": pytest.param(
        lambda x: MQuadExpr(quadparts=[(x, sp.coo_array(np.eye(2)), x)], ndle=MLinExpr.zeros(())),
        marks=pytest.mark.scipy_expresses("sparse arrays apart from matrices")),
    "float32 data": lambda x: MQuadExpr(
        quadparts=[(x, coo(np.eye(2), np.float32), x)], ndle=MLinExpr.zeros(())),
    "float indices": lambda x: MQuadExpr(quadparts=[(x, float_rows(), x)],
                                         ndle=MLinExpr.zeros(())),
    "column of variables": lambda x: MQuadExpr(
        quadparts=[(MVar(x._vararr.reshape(2, 1)), coo(np.eye(2)), x)], ndle=MLinExpr.zeros(())),
    "a Var array": lambda x: MQuadExpr(
        quadparts=[(x._vararr, coo(np.eye(2)), x)], ndle=MLinExpr.zeros(())),
    "too few columns": lambda x: MQuadExpr(
        quadparts=[(x, coo(np.ones((2, 1))), x)], ndle=MLinExpr.zeros(())),
}


def float_rows():
    m = coo(np.eye(2))
    set_coo_index(m, row=m.row.astype(float))
    return m


@pytest.mark.parametrize("make", REFUSED.values(), ids=REFUSED.keys())
def test_constructor_assertions_hold_always(make_mvar, make):
    x = make_mvar((2,))
    with pytest.raises(AssertionError) as info:
        make(x)
    assert info.value.args == ()


@pytest.mark.parametrize("parts, error, text", [
    ([("x", "Q")], ValueError, "not enough values to unpack (expected 3, got 2)"),
    ([(1, 2, 3, 4)], ValueError, "too many values to unpack (expected 3)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
])
def test_parts_unpack_as_triples(parts, error, text):
    with pytest.raises(error) as info:
        MQuadExpr(quadparts=parts, ndle=MLinExpr.zeros(()))
    assert str(info.value) == text


def test_failing_constructor_sets_no_attribute(make_mvar):
    x = make_mvar((2,))
    q = MQuadExpr.__new__(MQuadExpr)
    with pytest.raises(AssertionError):
        q.__init__(quadparts=[(x, coo(np.eye(2)), x), (x, np.eye(2), x)],
                   ndle=MLinExpr.zeros(()))
    assert vars(q) == {}


# ---- form test, shape rule and properties ------------------------------------------


@pytest.mark.parametrize("attrs", [
    {"_qearr": quad_cells(()), "_quadparts": []},
    {"_qearr": None, "_quadparts": None},
    {"_qearr": quad_cells((1,)), "_quadparts": None},
    {"_ndle": MLinExpr.zeros(2), "_quadparts": []},
], ids=["both-forms", "neither", "full-of-another-shape", "compact-too-large"])
def test_form_test_and_shape_check_the_invariant(attrs):
    q = MQuadExpr.zeros(())
    vars(q).update(attrs)
    for read in (lambda: q._is_compact, lambda: q.shape):
        with pytest.raises(AssertionError):
            read()


def test_shape_reads_the_linear_part_before_the_form_test():
    q = MQuadExpr.zeros(())
    q._ndle = None
    with pytest.raises(AssertionError):
        q._is_compact
    with pytest.raises(AttributeError):
        q.shape


@pytest.mark.parametrize("shape, allowed", [
    ((), True), ((0,), True), ((1,), True), ((0, 0), True), ((0, 1), True), ((1, 0), True),
    ((1, 1), True), ([1, 1], True),
    ((2,), False), ((1, 2), False), ((0, 5), False), ((1, 1, 1), False),
])
def test_compact_shape_rule(shape, allowed):
    assert MQuadExpr._allows_compact(shape) is allowed
    if allowed:
        assert MLinExpr._allows_compact(shape)


def test_compact_shape_rule_compares_every_entry():
    with pytest.raises(TypeError):
        MQuadExpr._allows_compact((1, 1, "a"))
    with pytest.raises(TypeError):
        MQuadExpr._allows_compact(3)


# ---- zeros ---------------------------------------------------------------------------


@pytest.mark.parametrize("shape, norm, compact", [
    ((), (), True), ((1, 1), (1, 1), True), ((0,), (0,), True), (1, (1,), True),
    (3, (3,), False), ((1, 2), (1, 2), False), ((1, 1, 1), (1, 1, 1), False),
    ((2, 0), (2, 0), False),
])
def test_zeros_takes_the_compact_form_where_allowed(shape, norm, compact):
    q = MQuadExpr.zeros(shape)
    assert q.shape == norm and q._is_compact is compact
    assert isinstance(q._ndle, MLinExpr) and q._ndle.shape == norm
    assert not q._ndle.getConstant().any()
    if compact:
        assert q._quadparts == []
    else:
        assert q._qearr.dtype == object
        assert all(type(c) is QuadExpr and c.size() == 0 for c in q._qearr.flat)


def test_full_zeros_have_distinct_cells_and_a_compact_linear_part():
    q = MQuadExpr.zeros(3)
    assert len({id(c) for c in q._qearr.flat}) == 3
    assert q._ndle._is_compact


@pytest.mark.parametrize("shape", [(), (1, 1), 4])
def test_zeros_full_is_always_full(shape):
    q = MQuadExpr._zeros_full(shape)
    assert not q._is_compact and q._qearr.shape == q._ndle.shape


@pytest.mark.parametrize("switch", [0, 2, "1"])
def test_zeros_is_full_unless_the_switch_is_one(set_keep_compact, switch):
    set_keep_compact(MQuadExpr, switch)
    assert not MQuadExpr.zeros(())._is_compact
    set_keep_compact(MQuadExpr, 1.0)  # 1.0 == 1
    assert MQuadExpr.zeros(())._is_compact


def test_zeros_on_a_subclass_gives_the_subclass():
    class Sub(MQuadExpr):
        pass

    assert type(Sub.zeros(())) is Sub and type(Sub.zeros(3)) is Sub
    assert type(Sub._zeros_full(2)) is Sub


@pytest.mark.parametrize("shape, error", [("a", TypeError), ((-1,), ValueError)])
def test_zeros_refuses_unusable_shapes(shape, error):
    with pytest.raises(error):
        MQuadExpr.zeros(shape)
