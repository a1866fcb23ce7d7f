"""Constraint handles MConstr, MQConstr and MGenConstr: construction, list
conversion, indexing, element indices, text form, counts, attribute routing
and batched attribute reads and writes."""

import copy
import pickle

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
import tarnexpy._arrayexpr as ax
from tarnexpy._arrayexpr import MConstr, MGenConstr, MQConstr, MVar

NOT_IN_MODEL = tx.TNX.Error.NOT_IN_MODEL


class Kind:
    """What the tests need to know of one handle class."""

    def __init__(self, cls, make, arr, idx, enum, count, attrs, get_prefix, set_prefix):
        self.cls, self.make, self.arr, self.idx, self.enum = cls, make, arr, idx, enum
        self.count = count
        self.attrs = attrs  # data type -> (settable attribute, a value of it)
        self.get_prefix, self.set_prefix = get_prefix, set_prefix

    def __repr__(self):
        return self.cls.__name__


KINDS = [
    Kind(MConstr, lambda m, x, i: m.addConstr(x <= i), "_constrarr", "_rowno", 2, "_numrows",
         {"dbl": ("RHS", 2.5), "int": ("Weight", 7), "char": ("Relation", ">"),
          "str": ("Caption", "cap")},
         "'tarnexpy.Constr' object has no attribute '",
         "'tarnexpy.Constr' object has no attribute '"),
    Kind(MQConstr, lambda m, x, i: m.addConstr(x * x <= i), "_qconstrarr", "_qconstrno", 4,
         "_numqconstrs",
         {"dbl": ("QCRHS", 2.5), "int": ("QWeight", 7), "char": ("QRelation", ">"),
          "str": ("QCaption", "cap")},
         "'tarnexpy.MQConstr' object has no attribute '",
         "'tarnexpy.MQConstr' object has no attribute '"),
    Kind(MGenConstr, lambda m, x, i: m.addGenConstrNL(x, i), "_constrarr", "_genconstrno", 5,
         None,
         {"dbl": ("GTolerance", 0.5), "int": ("IISGenConstrForce", 1), "char": ("GMode", "Y"),
          "str": ("GCaption", "cap")},
         "'tarnexpy.GenConstr' object has no attribute '",
         "'tarnexpy.MGenConstr' object has no attribute '"),
]


@pytest.fixture(params=KINDS, ids=repr)
def kind(request):
    return request.param



def pending_element(model, kind, i=0):
    """A new element of `kind` that awaits the model update."""
    x = model.addVar()
    model.update()
    return kind.make(model, x, i)


@pytest.fixture
def make(model, kind):
    """make(shape, update=True): a handle of `kind` over new elements, one
    per variable, in C order."""

    def build(shape, update=True):
        n = int(np.prod(shape))
        xs = [model.addVar() for _ in range(n)]
        model.update()
        elements = [kind.make(model, x, i) for i, x in enumerate(xs)]
        if update:
            model.update()
        arr = np.empty(n, dtype=object)
        arr[:] = elements
        return kind.cls(arr.reshape(shape))

    return build


# ---- construction, lists and indexing -------------------------------------------


def test_construction_stores_array_and_model(kind, make, model):
    h = make((2, 3))
    arr = vars(h)[kind.arr]
    assert list(vars(h)) == ["_cmodel", kind.arr]
    assert h._cmodel is arr.flat[0]._cmodel
    assert kind.cls(arr)._cmodel is h._cmodel and vars(kind.cls(arr))[kind.arr] is arr
    assert (h._typename, h._typeenum) == (kind.cls.__name__, kind.enum)
    assert (h.shape, h.size, h.ndim) == ((2, 3), 6, 2)


@pytest.mark.parametrize("dtype", [object, np.float64, "M8[s]"])
def test_empty_handle(kind, dtype):
    # Neither the dtype nor the cells are examined: an empty array of any
    # dtype has no model.
    h = kind.cls(np.empty((0,), dtype=dtype))
    assert h._cmodel is None and (h.shape, h.size, h.ndim) == ((0,), 0, 1)
    assert h.tolist() == [] and h._idxarr().dtype == np.int32 and h._idxarr().shape == (0,)
    with pytest.raises(ValueError):
        h.item()
    assert repr(h) == f"<{kind.cls.__name__} (0,)>"


def test_constructor_refuses_a_list(kind, make):
    with pytest.raises(AssertionError):
        kind.cls(make((2,)).tolist())


def test_constructor_reads_the_model_of_any_first_cell(kind):
    with pytest.raises(AttributeError, match="'numpy.float64' object has no attribute '_cmodel'"):
        kind.cls(np.array([1.0]))


@pytest.mark.parametrize("build, shape", [
    (lambda e: e[:2], (2,)),
    (lambda e: [e[:2], e[2:4]], (2, 2)),
    (lambda e: e[0], ()),
    (lambda e: [], (0,)),
])
def test_fromlist(kind, make, build, shape):
    elements = make((4,)).tolist()
    h = kind.cls.fromlist(build(elements))
    assert type(h) is kind.cls and h.shape == shape

    class Sub(kind.cls):
        pass

    assert type(Sub.fromlist(build(elements))) is Sub


@pytest.mark.parametrize("bad, text", [(lambda e: [e[0], None], "None"),
                                       (lambda e: [e[0], 5], "5")])
def test_fromlist_refuses_foreign_cells(kind, make, bad, text):
    elements = make((2,)).tolist()
    name = kind.cls.__name__
    with pytest.raises(ValueError) as info:
        kind.cls.fromlist(bad(elements))
    element = name[1:]
    expected = f"{name}.fromlist expects a list of {element}s, '{text}' is not valid input"
    assert str(info.value) == expected


def test_fromlist_refuses_elements_of_two_models(kind, make):
    mine = make((1,)).item()
    other = tx.Model()
    try:
        theirs = pending_element(other, kind)
        with pytest.raises(ValueError, match="expects elements of one model") as info:
            kind.cls.fromlist([mine, theirs])
        assert str(theirs) in str(info.value)
    finally:
        other.dispose()


def test_indexing_gives_handles_of_the_module_class(kind, make):
    h = make((2, 3))

    class Sub(kind.cls):
        pass

    s = Sub(vars(h)[kind.arr])
    cell = s[1, 2]
    assert type(cell) is kind.cls and cell.shape == () and cell.item() is h.tolist()[1][2]
    assert s[0].shape == (3,) and s[:, 1:3].shape == (2, 2)
    same = h[0, [0, 0]]
    assert same.tolist()[0] is same.tolist()[1]
    assert [r.shape for r in h] == [(3,), (3,)]
    with pytest.raises(TypeError):
        len(h)


def test_idxarr_passes_states_through(kind, make, model):
    h = make((3,))
    h2 = make((2,), update=False)
    model.remove(h.tolist()[1])
    model.update()
    model.remove(h2.tolist()[0])
    pending = kind.cls.fromlist([h.tolist()[0], pending_element(model, kind)])
    idx = pending._idxarr()
    assert idx.dtype == np.int32 and idx[0] >= 0 and idx[1] == -1
    assert h._idxarr()[1] <= -2
    t = h[::-1]._idxarr()
    assert list(t) == list(h._idxarr()[::-1])


# ---- text form, counts, dir ---------------------------------------------------


def test_repr_states(kind, make, model):
    name = kind.cls.__name__
    h = make((2, 3))
    assert repr(h) == f"<{name} (2, 3)>"
    extra = pending_element(model, kind, 9)
    both = kind.cls.fromlist([h.tolist()[0][0], extra, h.tolist()[0][1]])
    assert repr(both) == f"<{name} (3,) *awaiting model update*>"
    model.remove(h.tolist()[0][1])
    model.update()
    model.remove(extra)
    fresh = kind.cls.fromlist([h.tolist()[0][0], pending_element(model, kind, 1),
                               h.tolist()[0][1]])
    assert repr(fresh) == f"<{name} (3,) *awaiting model update* (some removed)>"
    assert repr(h[0, 0]) == f"<{name} ()>"


def test_counts(kind, make, model):
    if kind.count is None:
        assert not hasattr(kind.cls, "_numrows") and not hasattr(kind.cls, "_numqconstrs")
        return
    h = make((4,))
    assert getattr(h, kind.count)() == 4
    assert getattr(kind.cls(np.empty(0, dtype=object)), kind.count)() is None


def test_dir_lists_own_kind_of_engine_attributes(kind, make):
    h = make((2,))
    names = dir(h)
    dbl = kind.attrs["dbl"][0]
    assert dbl in names and "X" not in names and kind.arr in names and "getAttr" in names
    assert names == sorted(set(names))


def test_dir_without_model_never_reaches_the_engine(kind, monkeypatch):
    def refuse(*args):
        raise AssertionError("engine reached")

    monkeypatch.setattr(ax, "_attrlist", refuse)
    names = dir(kind.cls(np.empty(0, dtype=object)))
    assert "getAttr" in names


# ---- attribute routing --------------------------------------------------------


def test_private_and_special_names_stay_off_the_engine(kind, make, monkeypatch):
    h = make((2,))
    monkeypatch.setattr(ax, "_getattrinfo", lambda *a: pytest.fail("engine reached"))
    h._mine = 5
    assert vars(h)["_mine"] == 5 and h._mine == 5
    message = f"'tarnexpy.{kind.cls.__name__}' object has no attribute '__array__'"
    with pytest.raises(AttributeError, match=message):
        h.__array__
    bare = object.__new__(kind.cls)
    with pytest.raises(AttributeError):
        bare._cmodel
    c = copy.copy(h)
    assert vars(c)[kind.arr] is vars(h)[kind.arr]
    assert pickle.loads(pickle.dumps(kind.cls(np.empty(0, dtype=object)))).shape == (0,)


def test_empty_name_and_prefetch(kind, make):
    h = make((2,))
    with pytest.raises(IndexError):
        setattr(h, "", 1)
    if kind.cls is MGenConstr:
        assert "prefetchAttr" not in vars(MGenConstr)
    else:
        assert h.prefetchAttr(kind.attrs["dbl"][0]) is None


# ---- reads --------------------------------------------------------------------


@pytest.mark.parametrize("dtype_key, dtype", [("dbl", np.float64), ("int", np.int32),
                                              ("char", np.dtype("U1")), ("str", object)])
@pytest.mark.parametrize("shape", [(), (3,), (2, 3)])
def test_reads_by_data_type(kind, make, dtype_key, dtype, shape):
    h = make(shape)
    name, value = kind.attrs[dtype_key]
    setattr(h, name, value)
    got = h.getAttr(name)
    assert got.dtype == dtype and got.shape == shape
    assert np.array_equal(getattr(h, name), got)


def test_read_of_a_transposed_view_keeps_positions(kind, make, model):
    h = make((2, 3))
    name = kind.attrs["dbl"][0]
    values = np.arange(6.0).reshape(2, 3)
    h.setAttr(name, values)
    model.update()
    assert np.array_equal(h[:, ::-1].getAttr(name), values[:, ::-1])
    assert np.array_equal(h[::-1, 1].getAttr(name), values[::-1, 1])


def test_reads_without_a_model(kind, no_engine):
    for shape in [(0,), (2, 0)]:
        h = kind.cls(np.empty(shape, dtype=object))
        got = h.getAttr("anything at all")
        assert got.dtype == np.float64 and got.shape == shape
        assert h.setAttr("anything", None) is None


@pytest.fixture
def no_engine(monkeypatch):
    def refuse(*args):
        raise AssertionError("engine reached")

    for name in ["_getattrinfo", "_gettypedattrlist", "_settypedattrlist", "_prefetchattr",
                 "_attrlist"]:
        monkeypatch.setattr(ax, name, refuse)


def test_attribute_of_another_kind(kind, make):
    h = make((2,))
    with pytest.raises(AttributeError) as info:
        h.getAttr("X")
    assert str(info.value) == kind.get_prefix + "X'"
    with pytest.raises(AttributeError) as info:
        h.setAttr("LB", 1.0)
    assert str(info.value) == kind.set_prefix + "LB'"
    assert not hasattr(h, "X")
    message = f"'tarnexpy.{kind.cls.__name__}' object has no attribute 'Nope'"
    with pytest.raises(AttributeError, match=message):
        h.Nope


@pytest.mark.parametrize("kind", KINDS[2:], ids=repr)
def test_general_constraint_states_are_refused(kind, make, model):
    h = make((2,))
    name = kind.attrs["dbl"][0]
    pending = pending_element(model, kind)
    mixed = MGenConstr.fromlist([h.tolist()[0], pending])
    with pytest.raises(tx.TarnexError) as info:
        mixed.getAttr(name)
    assert info.value.args == (NOT_IN_MODEL, "GenConstr has not yet been added to the model")
    model.remove(h.tolist()[1])
    model.update()
    with pytest.raises(tx.TarnexError) as info:
        h.setAttr(name, 1.0)
    assert info.value.args == (NOT_IN_MODEL, "GenConstr was removed from the model")
    # A value error comes first.
    with pytest.raises(AttributeError, match="Shape mismatch"):
        h.setAttr(name, np.zeros((3, 3)))


def test_pending_linear_elements_reach_the_engine(model):
    h = MConstr.fromlist([pending_element(model, KINDS[0])])
    with pytest.raises(tx.TarnexError):
        h.getAttr("RHS")


# ---- writes -------------------------------------------------------------------


@pytest.mark.parametrize("value, expected", [
    (5, [5.0] * 6),
    (np.array([[7.0]]), [7.0] * 6),
    (np.arange(6.0).reshape(2, 3), list(np.arange(6.0))),
    (np.arange(6.0).reshape(3, 2).T, list(np.arange(6.0).reshape(3, 2).T.ravel())),
    ([9], [9.0] * 6),
    ((9,), [9.0] * 6),
])
def test_double_writes(kind, make, model, value, expected):
    h = make((2, 3))
    name = kind.attrs["dbl"][0]
    h.setAttr(name, value)
    model.update()
    assert list(h.getAttr(name).ravel()) == expected


def malformed_csc():
    """A CSC matrix of shape (2, 3) with a row index out of range."""
    m = sp.csc_matrix(np.ones((2, 3)))
    m.indices[0] = 99
    return m


@pytest.mark.parametrize("value, message", [
    (np.zeros((3, 2)), "Shape mismatch"),
    ([1, 2, 3], "Shape mismatch"),
    ([[1, 2, 3], [4, 5, 6]], "Shape mismatch"),
    (object(), "Use scalar or ndarray to set attribute"),
    (sp.csr_array(np.ones((2, 3))), "Use scalar or ndarray to set attribute"),
    (malformed_csc(), "Use scalar or ndarray to set attribute"),
])
def test_unusable_values(kind, make, value, message):
    h = make((2, 3))
    with pytest.raises(AttributeError, match=message):
        h.setAttr(kind.attrs["dbl"][0], value)


def test_read_only_attribute_is_refused_before_the_value(model):
    h = MConstr.fromlist([pending_element(model, KINDS[0])])
    model.update()
    with pytest.raises(AttributeError, match="Attribute 'Pi' cannot be set"):
        h.setAttr("Pi", object())


@pytest.mark.parametrize("dtype_key", ["int", "char", "str"])
def test_one_element_array_keeps_its_kind(kind, make, model, dtype_key):
    h = make((3,))
    name, value = kind.attrs[dtype_key]
    h.setAttr(name, np.array([value]))
    model.update()
    assert list(h.getAttr(name)) == [value] * 3


def test_integral_values_only_for_int_attributes(kind, make):
    h = make((2,))
    name = kind.attrs["int"][0]
    with pytest.raises(AttributeError, match="takes integer value"):
        h.setAttr(name, np.array([1.5, 2.0]))
    with pytest.raises(OverflowError):
        h.setAttr(name, np.array([2**40, 1]))


@pytest.mark.parametrize("cls, word", [(MConstr, "promoted"), (MQConstr, "broadcast"),
                                       (MGenConstr, "promoted")])
def test_setattr_docstring_tells_how_a_scalar_spreads(cls, word):
    assert f"A scalar is {word} to the\n    handle's shape." in cls.setAttr.__doc__


# ---- subclasses that override the index and count methods ----------------------


def reversing(kind, log):
    """A subclass of the kind's class whose _idxarr() gives the indices in
    reverse order; its count method counts one element less."""

    class Reversing(kind.cls):
        def _idxarr(self):
            log.append("_idxarr")
            return super()._idxarr()[::-1]

    if kind.count:
        def count(self):
            log.append(kind.count)
            return getattr(super(Reversing, self), kind.count)() - 1

        setattr(Reversing, kind.count, count)
    return Reversing


@pytest.mark.parametrize("path", ["native", "lists"])
def test_attribute_members_use_an_overridden_idxarr(kind, make, model, request, path):
    if path == "lists":
        request.getfixturevalue("list_path")
    log = []
    h = make((3,))
    r = reversing(kind, log)(vars(h)[kind.arr])
    name = kind.attrs["dbl"][0]
    r.setAttr(name, np.array([1.0, 2.0, 3.0]))
    model.update()
    assert list(h.getAttr(name)) == [3.0, 2.0, 1.0]
    assert list(r.getAttr(name)) == [1.0, 2.0, 3.0]
    assert log == ["_idxarr", "_idxarr"]


def test_attribute_members_use_an_idxarr_set_on_the_instance(kind, make, model):
    h = make((3,))
    r = kind.cls(vars(h)[kind.arr])
    r._idxarr = lambda: kind.cls._idxarr(r)[::-1]
    name = kind.attrs["dbl"][0]
    r.setAttr(name, np.array([1.0, 2.0, 3.0]))
    model.update()
    assert list(h.getAttr(name)) == [3.0, 2.0, 1.0]
    assert list(r.getAttr(name)) == [1.0, 2.0, 3.0]


def test_text_form_uses_overridden_idxarr_and_count(kind, make, model):
    log = []
    h = make((3,))
    r = reversing(kind, log)(vars(h)[kind.arr])
    name = kind.cls.__name__
    if kind.count:  # the last element lies beyond the count now
        assert repr(r) == f"<{name} (3,) *awaiting model update*>"
        assert log == [kind.count, "_idxarr"]
    else:
        assert repr(r) == f"<{name} (3,)>" and log == ["_idxarr"]


@pytest.mark.parametrize("kind", KINDS[2:], ids=repr)
def test_general_constraint_states_come_from_an_overridden_idxarr(kind, make):
    class Pending(kind.cls):
        def _idxarr(self):
            return np.full(self.shape, -1, dtype=np.int32)

    p = Pending(vars(make((2,)))[kind.arr])
    name = kind.attrs["dbl"][0]
    for call in (lambda: p.getAttr(name), lambda: p.setAttr(name, 1.0)):
        with pytest.raises(tx.TarnexError, match="GenConstr has not yet been added"):
            call()


def test_an_idxarr_of_another_length_is_refused(kind, make):
    class Short(kind.cls):
        def _idxarr(self):
            return super()._idxarr()[:1]

    s = Short(vars(make((3,)))[kind.arr])
    name = kind.attrs["dbl"][0]
    for call in (lambda: s.getAttr(name), lambda: s.setAttr(name, 1.0)):
        with pytest.raises(ValueError):
            call()


# ---- the native path and the list path agree -----------------------------------


@pytest.fixture
def list_path(monkeypatch):
    """Replaces the module's list functions by pass-through wrappers, which
    sends every batched read and write through Python lists."""
    seen = []
    for name in ["_gettypedattrlist", "_settypedattrlist"]:
        real = getattr(ax, name)

        def wrapper(*args, _real=real, _name=name):
            seen.append(_name)
            return _real(*args)

        monkeypatch.setattr(ax, name, wrapper)
    return seen


VALUES = [3, 2.5, np.array([4]), np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
          np.arange(6, dtype=np.int64).reshape(2, 3), np.array([[True, False, True]] * 2),
          np.array([-np.inf, np.inf, 0.0, 1.0, 2.0, 3.0]).reshape(2, 3)]


@pytest.mark.parametrize("value", VALUES, ids=range(len(VALUES)))
@pytest.mark.parametrize("dtype_key", ["dbl", "int"])
def test_native_and_list_paths_agree(kind, make, model, request, value, dtype_key):
    name = kind.attrs[dtype_key][0]

    def run():
        h = make((2, 3))
        try:
            h.setAttr(name, value)
        except Exception as exc:  # the error must match too
            return type(exc), str(exc)
        model.update()
        got = h.getAttr(name)
        return got.dtype, got.tolist()

    native = run()
    seen = request.getfixturevalue("list_path")
    listed = run()
    assert seen  # the second run went through the lists
    assert native == listed


@pytest.mark.parametrize("kind", KINDS[:2], ids=repr)
def test_repr_without_a_count_judges_by_the_pending_marker_alone(kind, make, model):
    h = make((3,))
    model._setbusy(True)
    try:
        # The engine cannot count while it is busy; a count of 0 would call
        # every element pending.
        assert getattr(h, kind.count)() == 0
        assert repr(h) == f"<{kind.cls.__name__} (3,)>"
    finally:
        model._setbusy(False)
