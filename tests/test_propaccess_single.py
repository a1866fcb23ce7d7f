"""tarnexpy._propaccess: module frame, attribute information, single values,
prefetch, attribute names and asynchronous reads."""

import inspect
import math
import subprocess
import sys

import numpy as np
import pytest

from propaccess_engine import (CHAR, CONSTR, DBL, GENCONSTR, INT, QCONSTR, STR, VAR,
                               EngineModel, Handle)
from tarnexpy import _errkinds, _propaccess, _tnx, _toolbox

TarnexError = _errkinds.TarnexError


@pytest.fixture
def engine():
    model = EngineModel()
    yield model
    model.close()


def no_attribute(typename, name):
    return f"'tarnexpy.{typename}' object has no attribute '{name}'"


def in_progress(name):
    return f"Attribute '{name}' cannot be queried while optimization is in progress"


# ---- module frame --------------------------------------------------------

SIGNATURES = {
    "_geterrormsg": "(obj)",
    "_getattrinfo": "(obj, attrname)",
    "_getattr": "(obj, attrname, is_model=False)",
    "_gettypedattrlist": "(obj, attrname, attrtype, inputlist)",
    "_setattr": "(obj, attrname, newval, is_model=False)",
    "_settypedattrlist": "(obj, attrname, attrtype, indlist, newval)",
    "_prefetchattr": "(obj, attrname, is_model=False)",
    "_attrlist": "(cmodel, type)",
    "_get_async_attr": "(model, attrname)",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_functions_look_like_python_functions(name, signature):
    fn = getattr(_propaccess, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__name__ == name
    assert fn.__module__ == "tarnexpy._propaccess"
    assert fn.__doc__ is None


def test_namespace_holds_the_imported_names_and_constants():
    assert _propaccess.TarnexError is _errkinds.TarnexError
    assert _propaccess.TNX is _tnx.TNX
    for name in ("_bytestostring", "_isscalar", "_stringtobytes"):
        assert getattr(_propaccess, name) is getattr(_toolbox, name)
    assert _propaccess.ASYNC_INT_ATTRS == frozenset({"status", "baritercount"})
    assert _propaccess.ASYNC_DBL_ATTRS == frozenset(
        {"objval", "objbound", "objboundc", "itercount", "nodecount", "opennodecount"})
    assert isinstance(_propaccess.ASYNC_INT_ATTRS, frozenset)


def test_loading_imports_neither_numpy_nor_the_sibling_system_modules():
    code = ("import sys, tarnexpy._propaccess; "
            "print(sorted(m for m in ('numpy', 'scipy', 'tarnexpy._arrayexpr', "
            "'tarnexpy._buildkit') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == "[]"


def test_parameters_by_keyword(engine):
    x = engine.handle(VAR, 1)
    _propaccess._setattr(newval=2.5, attrname="UB", obj=x, is_model=0)
    assert _propaccess._getattr(attrname="UB", obj=x) == 2.5
    assert _propaccess._getattrinfo(attrname="UB", obj=x) == (DBL, VAR, 1)
    assert _propaccess._gettypedattrlist(inputlist=[1], attrtype=DBL, attrname="UB",
                                         obj=x) == [2.5]


# ---- _geterrormsg ----------------------------------------------------------

class Raising:
    @property
    def _cmodel(self):
        raise RuntimeError("no model here")


def test_geterrormsg_is_the_models_last_error_text(engine):
    x = engine.handle(VAR, 99)
    with pytest.raises(AttributeError):
        _propaccess._getattr(x, "UB")
    assert _propaccess._geterrormsg(x) == engine.error()
    assert "99" in _propaccess._geterrormsg(x)


def test_geterrormsg_without_model_or_environment_is_empty(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    assert _propaccess._geterrormsg(object()) == ""
    assert _propaccess._geterrormsg(Raising()) == ""
    assert reported == []


def test_geterrormsg_falls_through_to_the_environment(engine):
    assert engine.lib.tnx_model_create(engine.env, b"fails", None) != 0
    obj = Raising()
    obj._cenv = engine.cenv
    assert _propaccess._geterrormsg(obj) == "NULL model output"


def test_geterrormsg_propagates_a_failing_handle_conversion():
    holder = type("Holder", (), {"_cmodel": None})()
    with pytest.raises(ValueError):
        _propaccess._geterrormsg(holder)


# ---- _getattrinfo ----------------------------------------------------------

@pytest.mark.parametrize("name, triple", [
    ("X", (DBL, VAR, 0)), ("UB", (DBL, VAR, 1)), ("Kind", (CHAR, VAR, 1)),
    ("Tag", (STR, VAR, 1)), ("Rank", (INT, VAR, 1)),
    ("Relation", (CHAR, CONSTR, 1)), ("Pi", (DBL, CONSTR, 0)), ("QCRHS", (DBL, QCONSTR, 1)),
    ("GKind", (INT, GENCONSTR, 0)), ("Status", (INT, 0, 0)),
    ("Title", (STR, 0, 1)),
])
def test_getattrinfo_returns_the_engines_triple(engine, name, triple):
    info = _propaccess._getattrinfo(engine.handle(CONSTR), name)
    assert info == triple and type(info) is tuple
    assert all(type(v) is int for v in info)


@pytest.mark.parametrize("name", ["Nope", "UB\0", "UB\0junk", ""])
def test_getattrinfo_unknown_name(engine, name):
    with pytest.raises(AttributeError) as err:
        _propaccess._getattrinfo(engine.handle(QCONSTR), name)
    assert err.value.args == (no_attribute("MQConstr", name),)


@pytest.mark.parametrize("name", ["UB", "Nope"])
def test_getattrinfo_while_busy_is_the_in_progress_message(engine, name):
    engine.busy(True)
    with pytest.raises(AttributeError) as err:
        _propaccess._getattrinfo(engine.handle(VAR), name)
    assert err.value.args == (in_progress(name),)


def test_getattrinfo_reads_the_in_progress_code_at_each_call(engine, monkeypatch):
    class FakeTNX:
        class Error:
            OPTIMIZATION_IN_PROGRESS = 0
    monkeypatch.setattr(_propaccess, "TNX", FakeTNX)
    with pytest.raises(AttributeError, match="cannot be queried while optimization"):
        _propaccess._getattrinfo(engine.handle(VAR), "UB")


@pytest.mark.parametrize("spelling", [42, "UB".encode(), ["UB"]])
def test_name_rule_needs_bytes_from_stringtobytes(engine, monkeypatch, spelling):
    monkeypatch.setattr(_propaccess, "_stringtobytes", lambda s: spelling)
    x = engine.handle(VAR)
    if isinstance(spelling, bytes):
        assert _propaccess._getattrinfo(x, "anything")[1] == VAR
    else:
        with pytest.raises(TypeError, match="expected bytes"):
            _propaccess._getattrinfo(x, "UB")


def test_name_may_be_a_bytearray(engine, monkeypatch):
    monkeypatch.setattr(_propaccess, "_stringtobytes", lambda s: bytearray(s.encode()))
    assert _propaccess._getattr(engine.handle(VAR, 2), "UB") == math.inf


# ---- _getattr and _setattr -------------------------------------------------

ELEMENT_CASES = [
    # name, owner kind, value written, type read back
    ("UB", VAR, 7.5, float), ("Rank", VAR, -3, int), ("Kind", VAR, "B", str),
    ("Tag", VAR, "x[1]", str),
    ("RHS", CONSTR, -2.0, float), ("Weight", CONSTR, 2, int), ("Relation", CONSTR, ">", str),
    ("Caption", CONSTR, "c0", str),
    ("QCRHS", QCONSTR, 4.25, float), ("QWeight", QCONSTR, 9, int),
    ("QRelation", QCONSTR, "=", str), ("QCaption", QCONSTR, "q\u00e9", str),
    ("GTolerance", GENCONSTR, 0.5, float), ("IISGenConstrForce", GENCONSTR, 1, int),
    ("GMode", GENCONSTR, "Z", str), ("GCaption", GENCONSTR, "g", str),
]


@pytest.mark.parametrize("name, owner, value, kind", ELEMENT_CASES)
def test_element_write_then_read(engine, name, owner, value, kind):
    obj = engine.handle(owner, 1)
    assert _propaccess._setattr(obj, name, value) is None
    got = _propaccess._getattr(obj, name)
    assert got == value and type(got) is kind
    # Only element 1 changed.
    code = _propaccess._getattrinfo(obj, name)[0]
    assert _propaccess._gettypedattrlist(obj, name, code, [1]) == [value]
    assert _propaccess._gettypedattrlist(obj, name, code, [0]) != [value]


@pytest.mark.parametrize("name, value", [("Direction", -1), ("Offset", 2.5),
                                         ("Title", "plan B")])
def test_model_write_then_read(engine, name, value):
    model = engine.model_object()
    assert _propaccess._setattr(model, name, value, True) is None
    got = _propaccess._getattr(model, name, is_model=True)
    assert got == value and type(got) is type(value)


def test_model_read_of_a_count(engine):
    assert _propaccess._getattr(engine.model_object(), "VarCount", True) == 8
    assert _propaccess._getattr(engine.model_object(), "GenCount", True) == 2


@pytest.mark.parametrize("fn", ["_getattr", "_setattr"])
@pytest.mark.parametrize("cindex, text", [
    (-1, "Var has not yet been added to the model"),
    (-2, "Var was removed from the model"),
    (-7, "Var was removed from the model"),
])
def test_element_state_errors(engine, fn, cindex, text):
    obj = engine.handle(VAR, cindex, typename="Var")
    args = (obj, "UB", 1.0) if fn == "_setattr" else (obj, "UB")
    with pytest.raises(TarnexError) as err:
        getattr(_propaccess, fn)(*args)
    assert err.value.args == (0, text)


@pytest.mark.parametrize("fn", ["_getattr", "_setattr"])
def test_attribute_of_another_owner_kind(engine, fn):
    obj = engine.handle(CONSTR, 0, typename="Constr")
    args = (obj, "UB", 1.0) if fn == "_setattr" else (obj, "UB")
    with pytest.raises(AttributeError) as err:
        getattr(_propaccess, fn)(*args)
    assert err.value.args == (no_attribute("Constr", "UB"),)


def test_model_level_makes_no_owner_check_and_the_engine_refuses(engine):
    with pytest.raises(AttributeError) as err:
        _propaccess._getattr(engine.handle(CONSTR), "UB", is_model=True)
    assert err.value.args == (engine.error(),)
    assert "not a model attribute" in engine.error()


@pytest.mark.parametrize("name, value, kind", [
    ("Rank", 2.5, "integer"), ("Rank", "3", "integer"),
    ("Rank", None, "integer"), ("UB", "1.0", "double"), ("UB", None, "double"),
    ("Tag", 5, "string"), ("Tag", b"x", "string"), ("Kind", 66, "character"),
    ("Kind", b"B", "character"),
    ("Kind", "\u0100", "character"),  # does not fit the engine's byte
])
def test_setattr_refuses_a_value_of_the_wrong_type(engine, name, value, kind):
    x = engine.handle(VAR, 0)
    before = _propaccess._getattr(x, name)
    with pytest.raises(AttributeError) as err:
        _propaccess._setattr(x, name, value)
    assert err.value.args == (f"Attribute '{name}' takes {kind} value",)
    assert _propaccess._getattr(x, name) == before


@pytest.mark.parametrize("name, owner, value, sent, read", [
    ("Rank", VAR, True, 1, 1), ("UB", VAR, 3, 3.0, 3.0),
    ("Relation", CONSTR, "<=", "<", "<"),
    ("GMode", GENCONSTR, "\u00e9", "\u00e9", "\u00e9"),  # a byte >= 0x80 reads back
    ("UB", VAR, math.inf, 1e30, math.inf), ("UB", VAR, -math.inf, -1e30, -math.inf),
    ("UB", VAR, np.float64(-np.inf), -1e30, -math.inf), ("UB", VAR, 1e300, 1e300, math.inf),
])
def test_setattr_sends(engine, name, owner, value, sent, read):
    obj = engine.handle(owner, 1)
    _propaccess._setattr(obj, name, value)
    code = _propaccess._getattrinfo(obj, name)[0]
    assert engine.raw_get(name, code, [1]) == [sent]
    assert _propaccess._getattr(obj, name) == read


def test_setattr_of_an_empty_character_string(engine):
    with pytest.raises(IndexError):
        _propaccess._setattr(engine.handle(CONSTR, 0), "Relation", "")


def test_setattr_int_beyond_the_native_range(engine):
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        _propaccess._setattr(engine.handle(VAR), "Rank", 2**31)


def test_setattr_string_with_a_nul_is_refused(engine):
    x = engine.handle(VAR, 0)
    _propaccess._setattr(x, "Tag", "keep")
    with pytest.raises(ValueError, match="embedded null character"):
        _propaccess._setattr(x, "Tag", "a\0b")
    assert _propaccess._getattr(x, "Tag") == "keep"


def test_read_only_element_attribute_is_refused_before_the_value_is_looked_at(engine):
    with pytest.raises(AttributeError) as err:
        _propaccess._setattr(engine.handle(VAR), "X", object())
    assert err.value.args == ("Attribute 'X' cannot be set",)


def test_read_only_model_attribute_reaches_the_engine(engine):
    with pytest.raises(AttributeError) as err:
        _propaccess._setattr(engine.model_object(), "Status", 2, is_model=True)
    assert err.value.args == (engine.error(),)
    assert engine.error() == "Attribute 'Status' cannot be set"


@pytest.mark.parametrize("raw, read", [
    (1e31, 1e31), (1e30, math.inf), (5e30, math.inf), (-1e30, -math.inf),
    (-1e300, -math.inf), (1.5, 1.5), (-0.0, -0.0),
])
def test_double_read_rule(engine, raw, read):
    engine.raw_set("LB", DBL, [2], [raw])
    assert _propaccess._getattr(engine.handle(VAR, 2), "LB") == read
    assert _propaccess._gettypedattrlist(engine.handle(VAR), "LB", DBL, [2]) == [read]


def test_double_read_of_nan(engine):
    engine.raw_set("LB", DBL, [0], [math.nan])
    assert math.isnan(_propaccess._getattr(engine.handle(VAR, 0), "LB"))


def test_undefined_start_value_reads_back_unchanged(engine):
    assert _propaccess._getattr(engine.handle(VAR, 0), "Guess") == 1e31


def test_engine_failure_is_attribute_error_with_the_engine_text(engine):
    engine.writable(False)
    with pytest.raises(AttributeError) as err:
        _propaccess._getattr(engine.handle(VAR, 0), "X")
    assert err.value.args == ("No value of attribute 'X' is available",)


def test_single_reads_and_writes_while_busy(engine):
    engine.busy(True)
    for call in (lambda: _propaccess._getattr(engine.handle(VAR), "UB"),
                 lambda: _propaccess._setattr(engine.handle(VAR), "UB", 1.0),
                 lambda: _propaccess._getattr(engine.model_object(), "ObjVal", True)):
        with pytest.raises(AttributeError, match="while optimization is in progress"):
            call()


# ---- mended: unknown data types, model-level characters ----------------------

@pytest.mark.parametrize("is_model", [False, True])
@pytest.mark.parametrize("code", [7, -1, "2", None])
def test_unknown_data_type_from_getattrinfo_is_refused(engine, monkeypatch, is_model, code):
    monkeypatch.setattr(_propaccess, "_getattrinfo", lambda obj, name: (code, VAR, 1))
    x = engine.handle(VAR, 0)
    for call in (lambda: _propaccess._getattr(x, "UB", is_model),
                 lambda: _propaccess._setattr(x, "UB", 5.0, is_model)):
        with pytest.raises(AttributeError) as err:
            call()
        assert err.value.args == (f"Attribute 'UB' has unknown data type {code}",)
    assert engine.raw_get("UB", DBL, [0]) == [1e30]


class Uncomparable:
    """A data-type code that fails when it is compared."""

    def __eq__(self, other):
        raise RuntimeError("data type compared")

    __hash__ = None


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("is_model tested")


@pytest.mark.parametrize("fn", ["_getattr", "_setattr"])
@pytest.mark.parametrize("cindex, is_model, error", [
    (-1, False, TarnexError),          # element state first
    (0, Falsy(), ZeroDivisionError),   # then the truth test of is_model
])
def test_data_type_is_compared_after_the_path_checks(engine, monkeypatch, fn, cindex,
                                                     is_model, error):
    monkeypatch.setattr(_propaccess, "_getattrinfo",
                        lambda obj, name: (Uncomparable(), VAR, 1))
    obj = engine.handle(VAR, cindex, typename="Var")
    args = (obj, "UB", 1.0) if fn == "_setattr" else (obj, "UB")
    with pytest.raises(error):
        getattr(_propaccess, fn)(*args, is_model=is_model)


@pytest.mark.parametrize("call", [
    lambda m: _propaccess._getattr(m, "Family", True),
    lambda m: _propaccess._setattr(m, "Family", "M", True),
])
def test_model_level_character_attribute_is_refused(engine, call):
    with pytest.raises(AttributeError) as err:
        call(engine.model_object())
    assert err.value.args == ("Character attribute 'Family' cannot be accessed at model level",)


# ---- names looked up at each call ---------------------------------------------

def test_patched_exception_class_takes_effect(engine, monkeypatch):
    class Patched(Exception):
        pass
    monkeypatch.setattr(_propaccess, "TarnexError", Patched)
    with pytest.raises(Patched) as err:
        _propaccess._getattr(engine.handle(VAR, -1, "Var"), "UB")
    assert err.value.args == (0, "Var has not yet been added to the model")


def test_patched_geterrormsg_and_bytestostring_take_effect(engine, monkeypatch):
    monkeypatch.setattr(_propaccess, "_geterrormsg", lambda obj: ("patched", obj))
    x = engine.handle(VAR, 42)
    with pytest.raises(AttributeError) as err:
        _propaccess._getattr(x, "UB")
    assert err.value.args == (("patched", x),)
    _propaccess._setattr(engine.handle(VAR, 0), "Tag", "abc")
    monkeypatch.setattr(_propaccess, "_bytestostring", lambda b: b.decode().upper())
    assert _propaccess._getattr(engine.handle(VAR, 0), "Tag") == "ABC"


def test_patched_tnx_changes_the_double_rules(engine, monkeypatch):
    class FakeTNX:
        INFINITY = 1e300
        UNDEFINED = 2.0

        class Error:
            OPTIMIZATION_IN_PROGRESS = _tnx.TNX.Error.OPTIMIZATION_IN_PROGRESS
    monkeypatch.setattr(_propaccess, "TNX", FakeTNX)
    x = engine.handle(VAR, 3)
    _propaccess._setattr(x, "UB", -math.inf)
    assert engine.raw_get("UB", DBL, [3]) == [-1e300]
    engine.raw_set("UB", DBL, [3], [1e200])
    assert _propaccess._getattr(x, "UB") == 1e200


def test_a_missing_name_raises_name_error(engine, monkeypatch):
    monkeypatch.delattr(_propaccess, "_isscalar")
    with pytest.raises(NameError, match="_isscalar"):
        _propaccess._setattr(engine.handle(VAR), "UB", 1.0)


# ---- _prefetchattr -------------------------------------------------------------

@pytest.mark.parametrize("owner, name, ok", [
    (VAR, "X", True), (VAR, "Tag", True), (CONSTR, "Pi", True),
    (QCONSTR, "QSurplus", True), (GENCONSTR, "IISGenConstr", True),
    (CONSTR, "X", False), (VAR, "Pi", False), (GENCONSTR, "QDual", False),
])
def test_prefetch_routes_by_owner_kind(engine, owner, name, ok):
    handle = engine.handle(owner)
    if ok:
        assert _propaccess._prefetchattr(handle, name) is None
    else:
        with pytest.raises(AttributeError) as err:
            _propaccess._prefetchattr(handle, name)
        assert err.value.args == (no_attribute(handle._typename, name),)
    # With is_model no owner kind is compared.
    assert _propaccess._prefetchattr(handle, name, is_model=True) is None


def test_prefetch_errors_of_getattrinfo_propagate(engine):
    with pytest.raises(AttributeError, match=no_attribute("MVar", "Nope")):
        _propaccess._prefetchattr(engine.handle(VAR), "Nope")
    engine.busy(True)
    with pytest.raises(AttributeError) as err:
        _propaccess._prefetchattr(engine.handle(VAR), "X")
    assert err.value.args == (in_progress("X"),)


def test_prefetch_engine_failure(engine, monkeypatch):
    monkeypatch.setattr(_propaccess, "_getattrinfo", lambda obj, name: (DBL, VAR, 0))
    with pytest.raises(AttributeError) as err:
        _propaccess._prefetchattr(engine.handle(VAR), "Nope")
    assert err.value.args == ("No attribute named 'Nope'",)


# ---- _attrlist -------------------------------------------------------------------

ATTRS_BY_OWNER = {
    0: ["VarCount", "NumConstrs", "NumQConstrs", "GenCount", "Status", "BarIterCount",
        "ObjVal", "ObjBound", "ObjBoundC", "IterCount", "NodeCount", "OpenNodeCount",
        "Direction", "Offset", "Title", "Family"],
    VAR: ["LB", "UB", "Cost", "Kind", "Tag", "Rank", "Guess", "X", "Reduced",
          "Tier"],
    CONSTR: ["Relation", "RHS", "Caption", "Weight", "Pi", "Surplus", "Phase"],
    QCONSTR: ["QRelation", "QCRHS", "QCaption", "QWeight", "QDual", "QSurplus"],
    GENCONSTR: ["GCaption", "GMode", "GKind", "GTolerance",
                "IISGenConstr", "IISGenConstrForce"],
    3: [],
}


@pytest.mark.parametrize("owner, names", ATTRS_BY_OWNER.items())
def test_attrlist_keeps_the_engines_order(engine, owner, names):
    assert _propaccess._attrlist(engine.cmodel, owner) == names
    assert _propaccess._attrlist(cmodel=engine.cmodel, type=float(owner)) == names


def test_attrlist_of_no_model_is_empty():
    assert _propaccess._attrlist(None, VAR) == []


def test_attrlist_while_busy_lists_nothing(engine):
    engine.busy(True)
    assert _propaccess._attrlist(engine.cmodel, VAR) == []


def test_attrlist_converts_names_with_bytestostring(engine, monkeypatch):
    monkeypatch.setattr(_propaccess, "_bytestostring", lambda b: b.decode().lower())
    assert _propaccess._attrlist(engine.cmodel, CONSTR)[:2] == ["relation", "rhs"]


# ---- _get_async_attr -------------------------------------------------------------

@pytest.mark.parametrize("name", ["status", "STATUS", "Status", "sTaTuS"])
def test_async_int_read_in_any_case(engine, monkeypatch, name):
    sent = []
    monkeypatch.setattr(_propaccess, "_stringtobytes",
                        lambda s: sent.append(s) or _toolbox._stringtobytes(s))
    engine.busy(True)
    value = _propaccess._get_async_attr(engine.model_object(), name)
    assert value == 1 and type(value) is int
    assert sent == [name]


def test_async_double_read_maps_nothing(engine):
    engine.writable(True)
    model = engine.model_object()
    _propaccess._setattr(model, "ObjVal", 2e100, True)
    _propaccess._setattr(model, "BarIterCount", 12, True)
    engine.busy(True)
    value = _propaccess._get_async_attr(model, "ObjVal")
    assert value == 2e100 and type(value) is float
    assert _propaccess._get_async_attr(model, "baritercount") == 12


def test_async_read_failure_carries_the_model(engine):
    model = engine.model_object()
    engine.busy(True)
    with pytest.raises(TarnexError) as err:
        _propaccess._get_async_attr(model, "objbound")
    assert err.value.args[1] is model
    assert err.value.args[0] != 0


@pytest.mark.parametrize("name", ["X", "Offset", "status\0", "VarCount"])
def test_async_read_of_another_name_is_the_in_progress_message(name):
    # No engine call: the object has no model at all.
    with pytest.raises(AttributeError) as err:
        _propaccess._get_async_attr(object(), name)
    assert err.value.args == (in_progress(name),)


def test_async_read_of_a_name_without_lower(monkeypatch):
    with pytest.raises(TypeError):
        _propaccess._get_async_attr(object(), 5)
    monkeypatch.setattr(_propaccess, "_stringtobytes", lambda s: b"Status")
    with pytest.raises(AttributeError, match="lower"):
        _propaccess._get_async_attr(object(), 5)
