"""MNLExpr: the class (its members, base and docstring), the constructor,
the shape properties, item() and the text form."""

import numpy as np
import pytest

from classmembers import assert_members
from tarnexpy._arrayexpr import MNLExpr
from tarnexpy._nucleus import GenExpr, NLExpr, _ExprTree as T

MEMBERS = {
    # name: (kind, parameters, has a docstring)
    "__init__": ("method", "(self, nlearr)", False),
    "__repr__": ("method", "(self)", False),
    "_coerce_to_exprtree_array": ("staticmethod", "(value)", False),
    "_from_ndarray": ("classmethod", "(cls, fromobj)", False),
    "_from_mvar": ("classmethod", "(cls, fromobj)", False),
    "_from_mlinexpr": ("classmethod", "(cls, fromobj)", False),
    "_from_mquadexpr": ("classmethod", "(cls, fromobj)", False),
    "_addAsConstr": ("method", "(self, model, resvar, name)", False),
    "shape": ("property", None, False),
    "size": ("property", None, False),
    "ndim": ("property", None, False),
    "__getitem__": ("method", "(self, obj)", False),
    "__setitem__": ("method", "(self, obj, value)", False),
    "item": ("method", "(self)", False),
    "_dispatch_unary_op": ("method", "(self, func)", False),
    "_idispatch_unary_op": ("method", "(self, func)", False),
    "_dispatch_binary_op": ("method", "(self, other, func)", False),
    "_rdispatch_binary_op": ("method", "(self, other, func)", False),
    "_idispatch_binary_op": ("method", "(self, other, func)", False),
    **{name: ("method", "(self, other)", False) for name in (
        "__eq__", "__ne__", "__le__", "__ge__")},
    "__neg__": ("method", "(self)", False),
    **{name: ("method", "(self, other)", False) for name in (
        "__add__", "__radd__", "__iadd__", "__sub__", "__rsub__", "__isub__", "__mul__",
        "__rmul__", "__imul__", "__pow__", "__rpow__", "__ipow__", "__truediv__",
        "__rtruediv__", "__itruediv__")},
    "_sum_terms": ("staticmethod", "(terms)", False),
    "_multiply_term_sparse_right": ("staticmethod", "(left_tree, right)", False),
    "_multiply_term_sparse_left": ("staticmethod", "(left, right_tree)", False),
    "__matmul__": ("method", "(self, other)", False),
    "__rmatmul__": ("method", "(self, other)", False),
    "sum": ("method", "(self, axis=None)", True),
}


def test_members_in_order_of_creation_with_their_kinds_and_parameters():
    assert_members(MNLExpr, MEMBERS)
    own = vars(MNLExpr)
    assert list(own)[:3] == ["__module__", "__doc__", "__array_priority__"]
    assert own["__array_priority__"] == 100
    for absent in ("__pos__", "__str__", "copy", "tolist", "__lt__", "__gt__"):
        assert absent not in own
    assert MNLExpr.__hash__ is None


def test_class_is_made_with_the_base_and_metaclass_of_genexpr():
    assert MNLExpr.__bases__ == (GenExpr,) and type(MNLExpr) is type(GenExpr)
    assert (MNLExpr.__module__, MNLExpr.__qualname__) == ("tarnexpy._arrayexpr", "MNLExpr")


def test_class_docstring():
    assert MNLExpr.__doc__ == (
        "\n"
        "    Matrix nonlinear expression handle, acting as an array of NLExpr objects.\n"
        "    You create such objects through operations with MVar objects (add,\n"
        "    multiply, matrix multiply, divide, power, etc) or by applying nonlinear\n"
        "    functions from the curvemath module.\n"
        "\n"
        "    Many concepts, properties and methods of the MNLExpr class lean on\n"
        "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
        "    shape, dimensions, or broadcasting, we refer you to the NumPy\n"
        "    documentation.\n"
        "    ")


def cells(values, shape=None):
    """An object array of NLExpr constant cells."""
    values = np.asarray(values, dtype=float)
    arr = np.empty(values.shape, dtype=object)
    for pos in np.ndindex(*values.shape):
        arr[pos] = NLExpr._from_constant(float(values[pos]))
    return arr if shape is None else arr.reshape(shape)


@pytest.mark.parametrize("shape", [(), (0,), (2, 3), (2, 0)], ids=str)
def test_constructor_keeps_the_array_and_properties_read_it(shape):
    arr = cells(np.zeros(shape))
    f = MNLExpr(arr)
    assert f._nlearr is arr and vars(f) == {"_nlearr": arr}
    assert (f.shape, f.size, f.ndim) == (arr.shape, arr.size, arr.ndim)
    assert MNLExpr(nlearr=arr)._nlearr is arr
    for name in ("shape", "size", "ndim"):
        with pytest.raises(AttributeError):
            setattr(f, name, 1)


def test_constructor_takes_exactly_one_array():
    with pytest.raises(TypeError):
        MNLExpr()
    with pytest.raises(TypeError):
        MNLExpr(cells([1.0]), cells([2.0]))


@pytest.mark.parametrize("shape", [(), (1, 1)], ids=str)
def test_item_is_a_copy_of_the_one_cell(shape):
    f = MNLExpr(cells([4.0], shape))
    cell = f._nlearr.flat[0]
    got = f.item()
    assert type(got) is NLExpr and got is not cell and got._root is cell._root
    got._root = T._from_constant(5.0)
    assert cell._root.value == 4.0


@pytest.mark.parametrize("shape", [(2,), (0,)], ids=str)
def test_item_of_other_sizes_is_refused(shape):
    with pytest.raises(ValueError):
        MNLExpr(cells(np.zeros(shape))).item()


@pytest.mark.parametrize("shape, text", [
    ((2,), "<MNLExpr (2,)>\narray([ 1.5,  2.0])"),
    ((), "<MNLExpr ()>\narray( 1.5)"),
    ((2, 0), "<MNLExpr (2, 0)>\narray([], shape=(2, 0))"),
    ((0,), "<MNLExpr (0,)>\narray([])"),
], ids=str)
def test_text_form(shape, text):
    values = [1.5, 2.0][: int(np.prod(shape))]
    assert repr(MNLExpr(cells(values, shape))) == text


def test_text_form_shows_the_array_as_it_is_now_and_restores_print_options():
    arr = cells([1.0, 2.0])
    f = MNLExpr(arr)
    arr[1] = NLExpr._from_constant(7.0)
    options = np.get_printoptions()
    assert repr(f).endswith("[ 1.0,  7.0])")
    assert np.get_printoptions() == options
