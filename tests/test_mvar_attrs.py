"""MVar attribute access: batched reads and writes through _propaccess, the
routing of attribute names, and the handle without a model."""

import copy
import pickle

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
import tarnexpy._arrayexpr as ax
from tarnexpy._arrayexpr import MVar

TNX = tx.TNX


@pytest.fixture
def x23(make_mvar):
    return make_mvar((2, 3))


@pytest.fixture
def calls(monkeypatch):
    """Counts the calls of the _propaccess functions made through _arrayexpr."""
    seen = []
    for name in ["_getattrinfo", "_gettypedattrlist", "_settypedattrlist", "_prefetchattr"]:
        real = getattr(ax, name)

        def spy(*args, _real=real, _name=name):
            seen.append((_name, args))
            return _real(*args)

        monkeypatch.setattr(ax, name, spy)
    return seen


@pytest.fixture
def no_engine(monkeypatch):
    def refuse(*args):
        raise AssertionError("engine reached")

    for name in ["_getattrinfo", "_gettypedattrlist", "_settypedattrlist", "_prefetchattr"]:
        monkeypatch.setattr(ax, name, refuse)


# ---- reads --------------------------------------------------------------------


@pytest.mark.parametrize(
    "attr, dtype, value",
    [("LB", np.float64, 0.0), ("Rank", np.int32, 0), ("Kind", np.dtype("U1"), "C")],
)
@pytest.mark.parametrize("shape", [(), (4,), (2, 3), (0,)])
def test_read_dtypes_and_shapes(make_mvar, attr, dtype, value, shape):
    x = make_mvar(shape)
    if x.size == 0:
        # An empty handle has no model: an empty float64 array.
        dtype = np.float64
    got = getattr(x, attr)
    assert got.dtype == dtype and got.shape == shape
    assert all(v == value for v in got.flat)
    assert np.array_equal(x.getAttr(attr), got)


def test_string_attribute_reads_as_object_array(x23):
    names = x23.Tag
    assert names.dtype == object and names.shape == (2, 3)
    assert names.tolist() == [["x0", "x1", "x2"], ["x3", "x4", "x5"]]
    assert all(type(s) is str for s in names.flat)


def test_read_follows_logical_order_of_non_contiguous_handles(model, make_mvar):
    x = make_mvar((3, 4))
    model._setsolution("X", [float(i) for i in range(12)])
    expected = np.arange(12.0).reshape(3, 4)
    for key in [(slice(None), slice(None)), (slice(None, None, 2), slice(None, None, -1))]:
        assert np.array_equal(x[key].X, expected[key])
    assert np.array_equal(x.T.X, expected.T)
    assert np.array_equal(x.reshape(-1, order="F").X, expected.reshape(-1, order="F"))


def test_one_info_and_one_list_call_per_read(x23, calls):
    x23.T.UB
    assert [c[0] for c in calls] == ["_getattrinfo", "_gettypedattrlist"]
    _, (obj, attrname, attrtype, indices) = calls[1]
    assert obj._vararr.shape == (3, 2) and attrname == "UB" and attrtype == 2
    assert indices == [0, 3, 1, 4, 2, 5]


def test_infinite_bounds_round_trip(x23):
    x23.UB = np.inf
    x23.LB = -np.inf
    assert np.all(x23.UB == np.inf) and np.all(x23.LB == -np.inf)


def test_failed_list_read_raises_tarnex_error_with_the_handle(x23):
    with pytest.raises(tx.TarnexError) as info:
        x23.X  # no solution yet
    assert info.value.args[1] is x23


def test_optimization_in_progress(model, x23):
    model._setbusy(True)
    try:
        with pytest.raises(AttributeError,
                           match="^Attribute 'LB' cannot be queried while optimization is in "
                                 "progress$"):
            x23.LB
    finally:
        model._setbusy(False)


# ---- names that are not variable attributes -------------------------------------------


@pytest.mark.parametrize(
    "name, message",
    [
        ("Foo", "'tarnexpy.MVar' object has no attribute 'Foo'"),  # from _propaccess
        ("RHS", "'tarnexpy.Var' object has no attribute 'RHS'"),  # owner-kind check
        ("VarCount", "'tarnexpy.Var' object has no attribute 'VarCount'"),
    ],
)
def test_no_attribute_messages(x23, name, message):
    for action in (lambda: getattr(x23, name), lambda: x23.getAttr(name),
                   lambda: setattr(x23, name, 1.0), lambda: x23.setAttr(name, 1.0)):
        with pytest.raises(AttributeError) as info:
            action()
        assert str(info.value) == message
    assert not hasattr(x23, name)
    assert getattr(x23, name, "default") == "default"


@pytest.mark.parametrize("value", [1.0, object()])
def test_read_only_attribute_refused_before_the_value(x23, value):
    with pytest.raises(AttributeError, match="^Attribute 'X' cannot be set$"):
        x23.X = value


def test_property_assignment_goes_to_the_engine(x23):
    with pytest.raises(AttributeError, match="'tarnexpy.MVar' object has no attribute 'shape'"):
        x23.shape = (3, 2)
    empty = MVar(np.empty((0,), dtype=object))
    empty.shape = 5
    assert empty.shape == (0,)


def test_empty_attribute_name(x23):
    with pytest.raises(IndexError):
        setattr(x23, "", 1)


# ---- writes ----------------------------------------------------------------------


def f(*values):
    return np.array(values, dtype=float)


@pytest.mark.parametrize(
    "value, expected",
    [
        (5, np.full((2, 3), 5.0)),
        (np.float32(2.5), np.full((2, 3), 2.5)),
        (np.array(7), np.full((2, 3), 7.0)),
        (np.array([7]), np.full((2, 3), 7.0)),
        (np.array([[7]], dtype=np.int64), np.full((2, 3), 7.0)),
        (np.arange(6.0).reshape(2, 3), np.arange(6.0).reshape(2, 3)),
        (np.arange(6).reshape(3, 2).T.copy(), np.arange(6).reshape(3, 2).T),
        (np.arange(6.0).reshape(3, 2).T, np.arange(6.0).reshape(3, 2).T),  # non-contiguous
        ([9], np.full((2, 3), 9.0)),
        ((9,), np.full((2, 3), 9.0)),
        ({9}, np.full((2, 3), 9.0)),
        (iter([9.5]), np.full((2, 3), 9.5)),
    ],
    ids=["int", "npscalar", "0d", "1elem", "1x1", "same-shape", "same-shape-int",
         "non-contiguous", "list1", "tuple1", "set1", "iterator1"],
)
def test_write_kinds_on_2x3(model, x23, value, expected):
    x23.UB = value
    model.update()
    got = x23.UB
    assert got.dtype == np.float64 and np.array_equal(got, expected)


@pytest.mark.parametrize(
    "make",
    [np.asmatrix, np.ma.asarray, lambda a: a.view(type("Sub", (np.ndarray,), {}))],
    ids=["matrix", "masked", "subclass"],
)
@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_write_array_subclass_of_the_handle_shape(model, x23, make):
    values = np.arange(6.0).reshape(2, 3)
    x23.UB = make(values)
    model.update()
    assert np.array_equal(x23.UB, values)


def _masked(values, mask):
    return np.ma.masked_array(values, mask=mask)


# The entry at (1, 0), at 3 in the flat list the list function takes.
_MASKED_ENTRY = (r"^masked array has a masked entry at position \((1, 0|3,)\): "
                 r"fill it first with \.filled\(value\)$")


# Each write of a value that hides an entry under its mask (-999.0 at (1, 0)):
# refused before the engine.
@pytest.mark.parametrize(
    "write",
    [
        lambda m, x, v: setattr(x, "UB", v),
        lambda m, x, v: x.setAttr("UB", v),
        lambda m, x, v: m.setAttr("UB", x, v),
        lambda m, x, v: ax._settypedattrlist(x, "UB", 2, list(range(6)), v.ravel()),
    ],
    ids=["x.UB=", "x.setAttr", "model.setAttr", "list-function"],
)
@pytest.mark.parametrize(
    "value",
    [
        _masked([[1.0, 2.0, 3.0], [-999.0, 5.0, 6.0]], [[0, 0, 0], [1, 0, 0]]),
        _masked([[1.0, -999.0], [3.0, 4.0], [5.0, 6.0]], [[0, 1], [0, 0], [0, 0]]).T,
    ],
    ids=["2x3", "transposed"],
)
def test_masked_entries_are_refused_and_write_nothing(model, x23, write, value):
    x23.UB = 5.0
    model.update()
    with pytest.raises(ValueError, match=_MASKED_ENTRY):
        write(model, x23, value)
    model.update()
    assert (x23.UB == 5.0).all()


@pytest.mark.parametrize("value", [_masked([7.0], [1]), _masked(7.0, True)], ids=["1elem", "0d"])
def test_a_single_masked_value_is_refused(x23, calls, value):
    position = r"\(0,\)" if value.ndim else r"\(\)"
    with pytest.raises(ValueError, match=f"^masked array has a masked entry at position {position}"):
        x23.UB = value
    assert "_settypedattrlist" not in [c[0] for c in calls]


class _NegativeSize(np.ndarray):
    size = property(lambda self: -1)


class _TextSize(np.ndarray):
    size = property(lambda self: "many")


@pytest.mark.parametrize("odd", [_NegativeSize, _TextSize])
def test_subclasses_with_odd_sizes_count_by_their_buffer(model, x23, odd):
    # Neither a value nor an element array of such a class miscounts the cells.
    x23.LB = np.arange(6.0).reshape(2, 3).view(odd)
    y = MVar(x23._vararr.view(odd))
    y.UB = 7
    model.update()
    assert np.array_equal(x23.LB, np.arange(6.0).reshape(2, 3))
    assert (x23.UB == 7.0).all()


@pytest.mark.parametrize(
    "value, message",
    [
        (np.zeros((3, 2)), "Shape mismatch"),
        (np.zeros((1, 3)), "Shape mismatch"),
        (np.zeros(6), "Shape mismatch"),
        ([1, 2, 3], "Shape mismatch"),
        ([[1, 2, 3], [4, 5, 6]], "Shape mismatch"),
        ([], "Shape mismatch"),
        (object(), "Use scalar or ndarray to set attribute"),
        (None, "Use scalar or ndarray to set attribute"),
        (sp.csr_matrix(np.ones((2, 3))), "Use scalar or ndarray to set attribute"),
        (sp.coo_array((2**31, 3)), "Use scalar or ndarray to set attribute"),
    ],
)
def test_unusable_values_write_nothing(x23, calls, value, message):
    with pytest.raises(AttributeError) as info:
        x23.setAttr("UB", value)
    assert str(info.value) == message
    assert "_settypedattrlist" not in [c[0] for c in calls]


@pytest.mark.parametrize(
    "value",
    [[1, 2, 3], (1.0, 2.0, 3.0), (v for v in [1, 2, 3]), np.array([1, 2, 3])],
    ids=["list", "tuple", "generator", "array"],
)
def test_write_element_wise_on_1d(model, make_mvar, value):
    x = make_mvar((3,))
    x.LB = value
    model.update()
    assert np.array_equal(x.LB, [1.0, 2.0, 3.0])
    with pytest.raises(AttributeError, match="^Shape mismatch$"):
        x.LB = [1, 2]


@pytest.mark.parametrize("value", [3, [3], np.array([3]), np.array(3.0)])
def test_write_0d(model, make_mvar, value):
    x = make_mvar(())
    x.Cost = value
    model.update()
    assert x.Cost.shape == () and x.Cost == 3.0


@pytest.mark.parametrize(
    "attr, value, expected",
    [
        ("Tag", "abc", "abc"),  # a string is never split into characters
        ("Tag", np.array(["n"]), "n"),
        ("Tag", np.array([["n"]], dtype=object), "n"),
        ("Kind", "B", "B"),
        ("Kind", np.array(["I"]), "I"),
        ("Kind", ["C"], "C"),
        ("Rank", np.array([4]), 4),
        ("Rank", np.array([4.0]), 4),
        ("Rank", 3, 3),
    ],
)
def test_one_value_keeps_the_attribute_type(model, x23, attr, value, expected):
    x23.setAttr(attr, value)
    model.update()
    got = x23.getAttr(attr)
    assert got.shape == (2, 3) and all(v == expected for v in got.flat)


def test_non_integral_value_for_int_attribute(x23):
    with pytest.raises(AttributeError, match="takes integer value"):
        x23.Rank = np.array([2.5])


def test_element_wise_strings_and_one_list_call(model, make_mvar, calls):
    x = make_mvar((3,))
    x.Tag = np.array(["a", "b", "c"])
    assert [c[0] for c in calls] == ["_getattrinfo", "_settypedattrlist"]
    _, (obj, attrname, attrtype, indices, values) = calls[1]
    assert (obj, attrname, attrtype, indices) == (x, "Tag", 3, [0, 1, 2])
    assert values == ["a", "b", "c"]
    model.update()
    assert x.Tag.tolist() == ["a", "b", "c"]


def test_float_conversion_error_propagates(x23):
    with pytest.raises(ValueError):
        x23.UB = np.array(["abc"])


# ---- the handle without a model ------------------------------------------------------


@pytest.mark.parametrize("shape", [(0,), (0, 3)])
def test_handle_without_model_answers_without_the_engine(no_engine, shape):
    x = MVar(np.empty(shape, dtype=object))
    for got in (x.X, x.getAttr("LB"), x.Anything):
        assert got.dtype == np.float64 and got.shape == shape
    x.UB = 3
    assert x.setAttr("UB", object()) is None
    assert x.prefetchAttr("X") is None
    assert "getAttr" in dir(x)


# ---- private and special names -----------------------------------------------------


def test_private_names_live_in_the_instance_dict(x23, no_engine):
    x23._note = [1]
    assert x23.__dict__["_note"] == [1] and x23._note == [1]
    x23._typename = "other"
    assert x23._typename == "MVar" and x23.__dict__["_typename"] == "other"
    with pytest.raises(AttributeError,
                       match="^'tarnexpy.MVar' object has no attribute '_missing'$"):
        x23._missing


def test_missing_fields_do_not_recurse(no_engine):
    bare = object.__new__(MVar)
    with pytest.raises(AttributeError):
        bare._cmodel
    with pytest.raises(AttributeError):
        bare.getAttr("X")
    with pytest.raises(AttributeError):
        bare.X


@pytest.mark.parametrize(
    "name", ["__array__", "__array_interface__", "__deepcopy__", "__setstate__", "__len__"]
)
def test_special_names_never_reach_the_engine(x23, no_engine, name):
    assert not hasattr(x23, name)


def test_copy_pickle_probes_and_asarray(x23, no_engine):
    y = copy.copy(x23)
    assert type(y) is MVar and y._vararr is x23._vararr and y._cmodel is x23._cmodel
    empty = MVar(np.empty((0, 2), dtype=object))
    z = copy.deepcopy(empty)
    assert z.shape == (0, 2) and z._cmodel is None
    w = pickle.loads(pickle.dumps(empty))
    assert w.shape == (0, 2)
    a = np.asarray(x23)
    assert a.shape == () and a.item() is x23


# ---- prefetch and dir -------------------------------------------------------------------


def test_prefetch(x23, calls):
    assert x23.prefetchAttr("X") is None
    assert [c[0] for c in calls][-1] == "_prefetchattr"
    assert calls[-1][1] == (x23, "X")
    with pytest.raises(AttributeError, match="^'tarnexpy.MVar' object has no attribute 'RHS'$"):
        x23.prefetchAttr("RHS")


def test_dir(x23):
    names = dir(x23)
    assert names == sorted(set(names))
    for name in ["getAttr", "_vararr", "_cmodel", "LB", "UB", "X", "Tag", "Tier"]:
        assert names.count(name) == 1
    assert "RHS" not in names and "VarCount" not in names
