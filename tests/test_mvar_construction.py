"""MVar handles: construction, builders, copies, accessors and the class's
Python protocol."""

import inspect

import numpy as np
import pytest

import tarnexpy as tx
from tarnexpy._arrayexpr import MVar


@pytest.fixture
def vars4(model):
    vs = [model.addVar(name=f"v{i}") for i in range(4)]
    model.update()
    return vs


def object_array(items, shape=None):
    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return arr if shape is None else arr.reshape(shape)


# ---- constructor -------------------------------------------------------------


def test_writeable_object_array_is_wrapped_without_copy(vars4):
    arr = object_array(vars4, (2, 2))
    x = MVar(arr)
    assert x._vararr is arr
    assert x._cmodel is vars4[0]._cmodel
    assert set(vars(x)) == {"_vararr", "_cmodel"}
    arr[1, 1] = vars4[0]
    assert x._vararr[1, 1] is vars4[0]


@pytest.mark.parametrize(
    "make",
    [
        lambda vs: list(vs),
        lambda vs: [vs[:2], vs[2:]],
        lambda vs: tuple(vs),
        lambda vs: np.broadcast_to(object_array(vs), (2, 4)),
        lambda vs: object_array(vs)[::-1].view(),
    ],
    ids=["list", "nested", "tuple", "readonly-broadcast", "strided-view"],
)
def test_other_inputs_give_a_writeable_object_array(vars4, make):
    src = make(vars4)
    x = MVar(src)
    assert x._vararr.dtype == object and x._vararr.flags.writeable
    assert x.shape == np.asarray(src, dtype=object).shape
    if isinstance(src, np.ndarray) and src.flags.writeable:
        assert x._vararr is src
    else:
        assert x._vararr is not src


def test_model_is_read_from_first_cell_in_c_order(vars4):
    other = tx.Model()
    try:
        w = other.addVar()
        arr = object_array([w, vars4[1], vars4[2], vars4[3]], (2, 2))
        # A transposed view still starts at cell (0, 0).
        assert MVar(arr.T)._cmodel is w._cmodel
        # Other cells are never looked at, so they may be anything.
        assert MVar(np.array([w, 5, "x"], dtype=object))._cmodel is w._cmodel
    finally:
        other.dispose()


@pytest.mark.parametrize("shape", [(0,), (0, 3), (2, 0, 1)])
def test_empty_handle_has_no_model(shape):
    x = MVar(np.empty(shape, dtype=object))
    assert x.shape == shape and x.size == 0 and x._cmodel is None


@pytest.mark.parametrize("arr", [np.arange(3), np.array([None, 1], dtype=object), ["a"]])
def test_first_cell_without_model_attribute_fails(arr):
    with pytest.raises(AttributeError):
        MVar(arr)


def test_constructor_parameter_by_keyword(vars4):
    assert MVar(arr=vars4).shape == (4,)


# ---- builders ----------------------------------------------------------------


@pytest.mark.parametrize(
    "make, shape",
    [
        (lambda vs: list(vs), (4,)),
        (lambda vs: [], (0,)),
        (lambda vs: [vs[:2], vs[2:]], (2, 2)),
        (lambda vs: (vs[0], vs[1]), (2,)),
    ],
    ids=["flat", "empty", "nested", "tuple"],
)
def test_fromlist_shapes(vars4, make, shape):
    x = MVar.fromlist(make(vars4))
    assert type(x) is MVar and x.shape == shape
    assert x._vararr.dtype == object
    assert x._vararr.flags.writeable
    assert list(x._vararr.flat) == [v for v in np.asarray(make(vars4), dtype=object).flat]
    if x.size == 0:
        assert x._cmodel is None


def test_fromlist_flat_list_of_subclass_and_snapshot(vars4):
    class VarList(list):
        pass

    x = MVar.fromlist(VarList(vars4))
    assert x.shape == (4,) and x._vararr[3] is vars4[3]


@pytest.mark.parametrize(
    "bad, text",
    [
        (lambda vs: [vs[0], 5], "5"),
        (lambda vs: [[vs[0], "abc"], [vs[1], vs[2]]], "abc"),
        (lambda vs: [None], "None"),
    ],
)
def test_fromlist_refuses_non_vars(vars4, bad, text):
    with pytest.raises(ValueError) as info:
        MVar.fromlist(bad(vars4))
    assert str(info.value) == f"MVar.fromlist expects a list of Vars, '{text}' is not valid input"


def test_fromlist_of_generator_is_refused_without_consuming_it(vars4):
    gen = (v for v in vars4)
    with pytest.raises(ValueError, match="is not valid input"):
        MVar.fromlist(gen)
    assert next(gen) is vars4[0]


def test_fromvar(vars4):
    x = MVar.fromvar(vars4[0])
    assert (x.shape, x.ndim, x.size) == ((), 0, 1)
    assert x.item() is vars4[0] and x.tolist() is vars4[0]
    assert MVar.fromvar(vars4[:2]).shape == (2,)
    with pytest.raises(AttributeError):
        MVar.fromvar(3)


def test_static_builders_bind_no_class_or_instance(vars4):
    x = MVar.fromlist(vars4)
    assert x.fromvar(vars4[1]).item() is vars4[1]
    assert isinstance(inspect.getattr_static(MVar, "fromlist"), staticmethod)


# ---- copy and accessors -----------------------------------------------------------


def test_copy_shares_the_array(vars4):
    x = MVar.fromlist(vars4)
    y = x.copy()
    assert y is not x and y._vararr is x._vararr and y._cmodel is x._cmodel


@pytest.mark.parametrize("shape", [(), (4,), (2, 2), (1, 4, 1), (0,), (0, 3)])
def test_shape_ndim_size_tolist(vars4, shape):
    n = int(np.prod(shape))
    arr = object_array(vars4[:n], shape) if n else np.empty(shape, dtype=object)
    x = MVar(arr)
    assert x.shape == shape and x.ndim == len(shape) and x.size == n
    # Lists compare cells by identity first; a 0-d handle gives the Var itself.
    assert x.tolist() == arr.tolist() if shape else x.tolist() is vars4[0]


@pytest.mark.parametrize("shape", [(), (1,), (1, 1)])
def test_item_of_single_cell(vars4, shape):
    assert MVar(object_array(vars4[:1], shape)).item() is vars4[0]


def test_item_of_larger_handle_fails(vars4):
    with pytest.raises(ValueError):
        MVar.fromlist(vars4[:2]).item()


def test_owner_codes(vars4):
    x = MVar.fromlist(vars4)
    assert x._typename == "MVar" and x._typeenum == 1


@pytest.mark.parametrize("prop", ["shape", "ndim", "size", "T", "_typename", "_typeenum"])
def test_properties_are_read_only_getters(prop):
    p = inspect.getattr_static(MVar, prop)
    assert isinstance(p, property) and p.fset is None and p.fdel is None


# ---- the class as Python sees it ----------------------------------------------------


def test_sequence_protocol_of_a_plain_class(vars4):
    x = MVar.fromlist(vars4)
    with pytest.raises(TypeError):
        len(x)
    with pytest.raises(TypeError):
        hash(x)
    items = list(x)
    assert [i.item() for i in items] == vars4
    assert all(type(i) is MVar and i.shape == () for i in items)
    assert list(MVar.fromvar(vars4[0])) == []
    assert bool(MVar(np.empty(0, dtype=object)))
    assert str(x) == repr(x)
    with pytest.raises(TypeError):
        x[0] = vars4[1]


@pytest.mark.parametrize(
    "names",
    [
        ["__dir__", "__repr__", "copy", "tolist", "transpose", "item", "_idxarr"],
        ["T", "_typename", "_typeenum", "shape", "ndim", "size"],
        ["fromlist", "fromvar"],
        ["getAttr", "prefetchAttr"],
        ["__le__", "__ge__", "__eq__", "__ne__"],
        ["copy", "tolist", "fromlist", "fromvar", "transpose", "T", "reshape", "item",
         "diagonal", "getAttr", "setAttr", "shape", "ndim", "size"],
    ],
    ids=["methods", "properties", "static", "attrname", "comparisons", "documented"],
)
def test_members_are_created_in_order(names):
    namespace = list(vars(MVar))
    positions = [namespace.index(name) for name in names]
    assert positions == sorted(positions)


def test_class_attributes_and_docstrings():
    assert MVar.__array_priority__ == 100 and type(MVar.__array_priority__) is int
    assert MVar.__doc__.startswith("Matrix variable handle, acting as an array of Var objects.")
    assert MVar.__module__ == "tarnexpy._arrayexpr"
    assert MVar.__bases__ == (object,)
    assert not hasattr(MVar, "_keep_compact")
    documented = {"copy", "tolist", "fromlist", "fromvar", "transpose", "T", "reshape",
                  "item", "diagonal", "getAttr", "setAttr", "shape", "ndim", "size"}
    for name in documented:
        assert inspect.getattr_static(MVar, name).__doc__, name
    for name in ["__init__", "_typename", "_typeenum", "__getitem__", "_squeeze",
                 "__getattr__", "__setattr__", "__dir__", "prefetchAttr", "__repr__",
                 "_idxarr", "_indexed_data", "__le__", "__ne__"]:
        assert inspect.getattr_static(MVar, name).__doc__ is None, name
    for name, first in [("copy", "Create a copy of this MVar."),
                        ("getAttr", "Request the values of a variable attribute."),
                        ("setAttr", "Change the values of a variable attribute."),
                        ("fromvar", "Convert a Var object into a 0-dimensional MVar object.")]:
        assert first in getattr(MVar, name).__doc__
    assert MVar.shape.__doc__ == "The shape of the matrix variable, as a tuple of ints"


@pytest.mark.parametrize(
    "name, signature",
    [
        ("__init__", "(self, arr)"),
        ("reshape", "(self, *shape, order='C')"),
        ("diagonal", "(self, offset=0, axis1=0, axis2=1)"),
        ("_squeeze", "(self, axis=None)"),
        ("_indexed_data", "(self, a, dtype)"),
        ("setAttr", "(self, attrname, value)"),
        ("__setattr__", "(self, name, value)"),
        ("__le__", "(self, rhs)"),
        ("fromlist", "(varlist)"),
    ],
)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(MVar, name))) == signature


def test_defaults():
    assert MVar.diagonal.__defaults__ == (0, 0, 1)
    assert MVar.reshape.__kwdefaults__ == {"order": "C"}
    assert MVar.copy.__defaults__ is None
    assert MVar.diagonal.__qualname__ == "MVar.diagonal"


def test_builders_use_the_module_level_class(vars4, monkeypatch):
    import tarnexpy._arrayexpr as ax

    class Sub(MVar):
        pass

    x = Sub(object_array(vars4))
    assert type(x.copy()) is MVar and type(x[0]) is MVar
    monkeypatch.setattr(ax, "MVar", Sub)
    assert type(MVar.fromlist(vars4)) is Sub and type(x.T) is Sub


def test_model_addmvar_wraps_its_new_array(model):
    x = model.addMVar((2, 3), name="x")
    assert type(x) is MVar and x.shape == (2, 3)
    assert x._cmodel is x._vararr[0, 0]._cmodel
    assert x._idxarr().tolist() == [[-1] * 3] * 2
    model.update()
    assert x._idxarr().tolist() == [[0, 1, 2], [3, 4, 5]]
