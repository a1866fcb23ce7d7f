"""tarnexpy._propaccess with the model and the single model objects of
_nucleus: element states, owner kinds, model attributes, solutions, a busy
model and a disposed one."""

import math

import pytest

import tarnexpy as tx
from tarnexpy import _propaccess

DBL = 2


@pytest.fixture
def model():
    m = tx.Model("objects")
    x = m.addVar(name="x")
    y = m.addVar(lb=-1.0, ub=4.0, name="y")
    m.update()
    c = m.addConstr(x + y <= 3, name="c")
    m.update()
    yield m, x, y, c
    m.dispose()


def test_pending_and_removed_elements(model):
    m, x, y, c = model
    z = m.addVar()
    for fn, args in ((_propaccess._getattr, (z, "UB")), (_propaccess._setattr, (z, "UB", 1.0))):
        with pytest.raises(tx.TarnexError) as err:
            fn(*args)
        assert err.value.args == (0, "Var has not yet been added to the model")
    m.remove(x)
    m.update()
    with pytest.raises(tx.TarnexError) as err:
        _propaccess._getattr(x, "LB")
    assert err.value.args == (0, "Var was removed from the model")
    # The kept variable moved to index 0 and still reads its own values.
    assert _propaccess._getattr(y, "LB") == -1.0
    assert _propaccess._getattr(z, "UB") == math.inf


@pytest.mark.parametrize("which, name, value", [
    ("x", "UB", 9.5), ("x", "Tag", "renamed"), ("x", "Kind", "I"),
    ("x", "Rank", 4), ("c", "RHS", -3.0), ("c", "Relation", ">"),
    ("c", "Caption", "c2"), ("c", "Weight", 1),
])
def test_element_attributes(model, which, name, value):
    m, x, y, c = model
    obj = {"x": x, "c": c}[which]
    _propaccess._setattr(obj, name, value)
    assert _propaccess._getattr(obj, name) == value


@pytest.mark.parametrize("which, name", [("c", "UB"), ("x", "RHS")])
def test_attribute_of_another_owner_kind(model, which, name):
    m, x, y, c = model
    obj = {"x": x, "c": c}[which]
    with pytest.raises(AttributeError) as err:
        _propaccess._getattr(obj, name)
    assert err.value.args == (f"'tarnexpy.{obj._typename}' object has no attribute '{name}'",)


def test_model_attributes_through_the_model_class(model):
    m, x, y, c = model
    assert m.VarCount == 2 and m.NumConstrs == 1
    m.Title = "renamed"
    m.Offset = -math.inf
    assert _propaccess._getattr(m, "Title", True) == "renamed"
    assert m.Offset == -math.inf
    with pytest.raises(AttributeError, match="'tarnexpy.Model' object has no attribute 'Nope'"):
        m.Nope


def test_solution_values_in_lists(model):
    m, x, y, c = model
    with pytest.raises(tx.TarnexError) as err:
        _propaccess._gettypedattrlist(x, "X", DBL, [0, 1])
    assert err.value.args[1] is x
    m._setsolution("X", [1.5, 1e30])
    m._setsolution("Pi", [-2.0])
    assert _propaccess._gettypedattrlist(x, "X", DBL, [1, 0]) == [math.inf, 1.5]
    assert _propaccess._gettypedattrlist(c, "Pi", DBL, [0]) == [-2.0]


def test_busy_model(model):
    m, x, y, c = model
    m._setsolution("ObjVal", 12.5)
    m._setbusy(True)
    assert _propaccess._get_async_attr(m, "objval") == 12.5
    assert _propaccess._get_async_attr(m, "Status") == 1
    with pytest.raises(AttributeError) as err:
        _propaccess._getattr(x, "UB")
    assert err.value.args == ("Attribute 'UB' cannot be queried while optimization is in progress",)
    assert _propaccess._attrlist(m._cmodel, 1) == []
    m._setbusy(False)
    assert "UB" in _propaccess._attrlist(x._cmodel, x._typeenum)


def test_geterrormsg_of_a_model_and_its_elements(model):
    m, x, y, c = model
    with pytest.raises(AttributeError) as err:
        _propaccess._setattr(m, "VarCount", 3, True)
    assert err.value.args == (_propaccess._geterrormsg(m),)
    assert _propaccess._geterrormsg(x) == _propaccess._geterrormsg(m) != ""


def test_disposed_model_raises_instead_of_crashing():
    m = tx.Model()
    x = m.addVar()
    m.update()
    m.dispose()
    for call in (lambda: _propaccess._getattr(x, "UB"),
                 lambda: _propaccess._gettypedattrlist(x, "UB", DBL, [0]),
                 lambda: _propaccess._settypedattrlist(x, "UB", DBL, [0], [1.0]),
                 lambda: _propaccess._attrlist(x._cmodel, 1),
                 lambda: _propaccess._geterrormsg(x)):
        with pytest.raises(ValueError, match="disposed"):
            call()


class Disposing:
    """An index or value whose conversion disposes of the model."""

    __hash__ = None

    def __init__(self, model, value):
        self.model, self.value = model, value

    def __index__(self):
        self.model.dispose()
        return self.value

    def __float__(self):
        self.model.dispose()
        return float(self.value)

    def __eq__(self, other):
        return self.value == other

    def __lt__(self, other):
        return self.value < other


class Element:
    """A variable whose index disposes of the model when converted."""

    _typename, _typeenum = "Var", 1

    def __init__(self, model):
        self._cmodel = model._cmodel
        self.model = model

    def __cindex__(self):
        return Disposing(self.model, 0)


@pytest.mark.parametrize("call", [
    lambda m, x: _propaccess._getattr(Element(m), "UB"),
    lambda m, x: _propaccess._getattr(Element(m), "Tag"),
    lambda m, x: _propaccess._getattr(Element(m), "Kind"),
    lambda m, x: _propaccess._setattr(Element(m), "UB", 2.0),
    lambda m, x: _propaccess._setattr(Element(m), "Kind", "I"),
    lambda m, x: _propaccess._setattr(x, "UB", Disposing(m, 2.0)),
    lambda m, x: _propaccess._setattr(m, "Offset", Disposing(m, 1.5), True),
], ids=["read-dbl", "read-str", "read-char", "write-dbl", "write-char", "value-dbl",
        "model-value-dbl"])
def test_model_disposed_by_a_conversion_is_not_used(monkeypatch, call):
    monkeypatch.setattr(_propaccess, "_isscalar", lambda v: True)
    m = tx.Model()
    x = m.addVar()
    m.update()
    with pytest.raises(ValueError, match="disposed"):
        call(m, x)
