"""tarnexpy._propaccess: batched attribute reads and writes."""

import math

import numpy as np
import pytest

from leakcheck import assert_no_leaks
from propaccess_engine import (CHAR, CONSTR, DBL, GENCONSTR, INT, QCONSTR, STR, VAR,
                               EngineModel)
from tarnexpy import _errkinds, _propaccess, _toolbox

TarnexError = _errkinds.TarnexError
get_list = _propaccess._gettypedattrlist
set_list = _propaccess._settypedattrlist


@pytest.fixture
def engine():
    model = EngineModel(nvars=8, nconstrs=3, nqconstrs=2, ngenconstrs=2)
    yield model
    model.close()


class Sequence:
    """A sequence with a length and indexing only."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


ROUND_TRIPS = [
    # name, owner kind, data type, values for indices 0..k-1
    ("UB", VAR, DBL, [1.5, -2.0, 0.0, 1e29]),
    ("Rank", VAR, INT, [3, -1, 0, 2**31 - 1]),
    ("Kind", VAR, CHAR, ["B", "I", "C", "B"]),
    ("Tag", VAR, STR, ["x", "", "y[0,1]", "\u00e9t\u00e9"]),
    ("RHS", CONSTR, DBL, [4.0, -4.0, 0.25]),
    ("Weight", CONSTR, INT, [1, 2, 3]),
    ("Relation", CONSTR, CHAR, [">", "=", "<"]),
    ("Caption", CONSTR, STR, ["c0", "c1", "c2"]),
    ("QCRHS", QCONSTR, DBL, [7.0, 8.0]),
    ("QWeight", QCONSTR, INT, [-2**31, 5]),
    ("QRelation", QCONSTR, CHAR, ["=", ">"]),
    ("QCaption", QCONSTR, STR, ["q0", "q1"]),
    ("GTolerance", GENCONSTR, DBL, [0.1, 0.2]),
    ("IISGenConstrForce", GENCONSTR, INT, [0, 1]),
    ("GMode", GENCONSTR, CHAR, ["\u00ff", "\x80"]),  # bytes >= 0x80 read back
    ("GCaption", GENCONSTR, STR, ["g0", "g1"]),
]
PY_TYPE = {CHAR: str, INT: int, DBL: float, STR: str}


@pytest.mark.parametrize("name, owner, code, values", ROUND_TRIPS)
def test_write_then_read_in_index_order(engine, name, owner, code, values):
    handle = engine.handle(owner)
    indices = list(range(len(values)))
    assert set_list(handle, name, code, indices, values) is None
    assert engine.raw_get(name, code, indices) == values
    got = get_list(handle, name, code, indices)
    assert got == values and all(type(v) is PY_TYPE[code] for v in got)
    reversed_indices = indices[::-1]
    assert get_list(handle, name, code, reversed_indices) == values[::-1]


@pytest.mark.parametrize("make", [
    list, tuple, Sequence,
    lambda items: np.array(items),
    lambda items: [np.int64(v) if isinstance(v, int) else np.float32(v) for v in items],
], ids=["list", "tuple", "sequence", "ndarray", "numpy-scalars"])
def test_indices_from_any_sequence(engine, make):
    engine.raw_set("Cost", DBL, [0, 1, 2, 3, 4], [0.0, 10.0, 20.0, 30.0, 40.0])
    x = engine.handle(VAR)
    assert get_list(x, "Cost", DBL, make([4, 0, 3])) == [40.0, 0.0, 30.0]
    set_list(x, "Cost", DBL, make([4, 0, 3]), make([1.0, 2.0, 3.0]))
    assert engine.raw_get("Cost", DBL, [4, 0, 3]) == [1.0, 2.0, 3.0]


def test_indices_from_a_range(engine):
    x = engine.handle(VAR)
    set_list(x, "Cost", DBL, range(1, 8, 2), (0.0, 1.0, 2.0, 3.0))
    assert get_list(x, "Cost", DBL, range(1, 8, 2)) == [0.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize("code, name, expected", [
    (2.0, "UB", [math.inf]), (np.int64(2), "UB", [math.inf]),
    (True, "Rank", [0]), (np.float32(3.0), "Tag", [""]),
])
def test_data_type_code_compared_by_value(engine, code, name, expected):
    assert get_list(engine.handle(VAR), name, code, [0]) == expected


def test_empty_lists_still_call_the_engine(engine):
    x = engine.handle(VAR)
    assert get_list(x, "UB", DBL, []) == []
    assert set_list(x, "UB", DBL, [], []) is None
    with pytest.raises(TarnexError):
        get_list(x, "Nope", DBL, [])
    with pytest.raises(AttributeError, match="No attribute named 'Nope'"):
        set_list(x, "Nope", DBL, [], [])


# ---- reads -------------------------------------------------------------------

def test_double_read_rule(engine):
    raw = [1e31, 1e30, 5e30, -1e30, -3e200, 1.5, math.nan, -0.0]
    engine.raw_set("LB", DBL, range(8), raw)
    got = get_list(engine.handle(VAR), "LB", DBL, list(range(8)))
    assert got[:6] == [1e31, math.inf, math.inf, -math.inf, -math.inf, 1.5]
    assert math.isnan(got[6]) and math.copysign(1.0, got[7]) == -1.0


@pytest.mark.parametrize("indices, status", [([0, 99], 3006), ([-1], 3006), ([0], 3005)])
def test_failed_read_raises_tarnex_error_with_the_object(engine, indices, status):
    engine.writable(False)
    x = engine.handle(VAR)
    with pytest.raises(TarnexError) as err:
        get_list(x, "X" if status == 3005 else "UB", DBL, indices)
    assert err.value.args[0] == status and err.value.args[1] is x


def test_lists_while_busy(engine):
    x = engine.handle(VAR)
    engine.busy(True)
    with pytest.raises(TarnexError) as err:
        get_list(x, "UB", DBL, [0])
    assert err.value.args == (3010, x)
    with pytest.raises(AttributeError) as err:
        set_list(x, "UB", DBL, [0], [1.0])
    assert err.value.args == (engine.error(),)
    assert "in progress" in engine.error()


def test_string_read_uses_bytestostring(engine, monkeypatch):
    engine.raw_set("Caption", STR, [0, 1], ["a", "b"])
    monkeypatch.setattr(_propaccess, "_bytestostring", lambda b: b.decode() * 2)
    assert get_list(engine.handle(CONSTR), "Caption", STR, [1, 0]) == ["bb", "aa"]


# ---- writes --------------------------------------------------------------------

def test_double_write_rule(engine):
    values = [math.inf, -math.inf, np.inf, np.float64(-np.inf), 1e300, 7, np.float32(0.5),
              True]
    set_list(engine.handle(VAR), "UB", DBL, list(range(8)), values)
    assert engine.raw_get("UB", DBL, range(8)) == [1e30, -1e30, 1e30, -1e30, 1e300, 7.0,
                                                   0.5, 1.0]


def test_double_write_of_nan(engine):
    set_list(engine.handle(VAR), "UB", DBL, [0], [math.nan])
    assert math.isnan(engine.raw_get("UB", DBL, [0])[0])


@pytest.mark.parametrize("value, sent", [
    (3.0, 3), (True, 1), (np.int32(5), 5), (np.float64(-4.0), -4), (np.float32(2.0), 2),
    (2**31 - 1, 2**31 - 1), (-2**31, -2**31),
])
def test_int_write_accepts_whole_numbers(engine, value, sent):
    set_list(engine.handle(VAR), "Rank", INT, [1], [value])
    assert engine.raw_get("Rank", INT, [1]) == [sent]


@pytest.mark.parametrize("value, error, message", [
    (2.5, AttributeError, "Attribute 'Rank' takes integer value"),
    (2.9, AttributeError, "Attribute 'Rank' takes integer value"),
    (np.float64(-0.5), AttributeError, "Attribute 'Rank' takes integer value"),
    (math.nan, AttributeError, "Attribute 'Rank' takes integer value"),
    (math.inf, AttributeError, "Attribute 'Rank' takes integer value"),
    (2**31, OverflowError, "value too large to convert to int"),
    (-2**31 - 1, OverflowError, "value too large to convert to int"),
    (2**70, OverflowError, "value too large to convert to int"),
    (1e10, OverflowError, "value too large to convert to int"),
    ("3", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
])
def test_int_write_refuses(engine, value, error, message):
    with pytest.raises(error) as err:
        set_list(engine.handle(VAR), "Rank", INT, [0, 1], [7, value])
    assert str(err.value) == message
    assert engine.raw_get("Rank", INT, [0, 1]) == [0, 0]


@pytest.mark.parametrize("value, error, message", [
    ("ab", ValueError, "only single character unicode strings can be converted to Py_UCS4, "
                       "got length 2"),
    ("", ValueError, "only single character unicode strings can be converted to Py_UCS4, "
                     "got length 0"),
    (b"ab", TypeError, "ord() expected a character, but string of length 2 found"),
    (bytearray(), TypeError, "ord() expected a character, but string of length 0 found"),
    (1.5, TypeError, "ord() expected string of length 1, but float found"),
    (None, TypeError, "ord() expected string of length 1, but NoneType found"),
    ("\u0100", ValueError, "character U+0100 does not fit in one byte"),
    ("\U0001F600", ValueError, "character U+1F600 does not fit in one byte"),
])
def test_char_write_refuses(engine, value, error, message):
    with pytest.raises(error) as err:
        set_list(engine.handle(GENCONSTR), "GMode", CHAR, [0, 1], ["A", value])
    assert str(err.value) == message
    assert engine.raw_get("GMode", CHAR, [0, 1]) == ["N", "N"]


def test_char_write_takes_single_bytes(engine):
    set_list(engine.handle(GENCONSTR), "GMode", CHAR, [0, 1], [b"\xfe", bytearray(b"Q")])
    assert get_list(engine.handle(GENCONSTR), "GMode", CHAR, [0, 1]) == ["\xfe", "Q"]


def test_string_write_refuses_a_nul_and_writes_nothing(engine):
    x = engine.handle(VAR)
    with pytest.raises(ValueError, match="embedded null character"):
        set_list(x, "Tag", STR, [0, 1], ["fine", "bad\0"])
    assert engine.raw_get("Tag", STR, [0, 1]) == ["", ""]


def test_string_write_with_a_nul_from_a_patched_stringtobytes(engine, monkeypatch):
    monkeypatch.setattr(_propaccess, "_stringtobytes", lambda s: bytearray(b"a\0b"))
    with pytest.raises(ValueError, match="embedded null character"):
        set_list(engine.handle(VAR), "Tag", STR, [0], ["x"])
    assert engine.raw_get("Tag", STR, [0]) == [""]


def test_string_write_uses_stringtobytes(engine, monkeypatch):
    monkeypatch.setattr(_propaccess, "_stringtobytes", lambda s: s.upper().encode())
    set_list(engine.handle(CONSTR), "Caption", STR, [2, 0], ["two", "zero"])
    assert engine.raw_get("Caption", STR, [0, 2]) == ["ZERO", "TWO"]


@pytest.mark.parametrize("code", [CHAR, INT, DBL, STR])
@pytest.mark.parametrize("nvalues", [1, 3])
def test_value_count_must_match_the_index_count(engine, code, nvalues):
    name = {CHAR: "Kind", INT: "Rank", DBL: "Cost", STR: "Tag"}[code]
    values = {CHAR: "B", INT: 1, DBL: 1.0, STR: "v"}[code]
    before = engine.raw_get(name, code, [0, 1, 2])
    with pytest.raises(ValueError, match=f"newval has {nvalues} values for 2 indices"):
        set_list(engine.handle(VAR), name, code, [0, 1], [values] * nvalues)
    assert engine.raw_get(name, code, [0, 1, 2]) == before


def test_failed_write_raises_attribute_error_with_the_engine_text(engine):
    engine.writable(False)
    with pytest.raises(AttributeError) as err:
        set_list(engine.handle(VAR), "X", DBL, [0], [1.0])
    assert err.value.args == ("Attribute 'X' cannot be set",)
    with pytest.raises(AttributeError) as err:
        set_list(engine.handle(VAR), "UB", DBL, [0, 8], [1.0, 2.0])
    assert err.value.args == ("Index 8 out of range for attribute 'UB'",)


# ---- indices ---------------------------------------------------------------------

@pytest.mark.parametrize("index, error, message", [
    ("1", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (2**31, OverflowError, "value too large to convert to int"),
    (-2**31 - 1, OverflowError, "value too large to convert to int"),
])
def test_index_conversion_errors(engine, index, error, message):
    with pytest.raises(error, match=message):
        get_list(engine.handle(VAR), "UB", DBL, [0, index])
    with pytest.raises(error, match=message):
        set_list(engine.handle(VAR), "UB", DBL, [0, index], [1.0, 2.0])
    assert engine.raw_get("UB", DBL, [0]) == [1e30]


# ---- mended: unknown data types, buffers, names ------------------------------------

class NoModel:
    """A handle whose model must not be touched."""

    _typename = "MVar"
    _typeenum = VAR

    @property
    def _cmodel(self):
        raise AssertionError("the engine must not be called")


@pytest.mark.parametrize("code", [4, -1, 2.5, "2", None])
def test_unknown_data_type_code_is_refused_without_an_engine_call(code):
    message = f"Attribute 'UB' has unknown data type {code}"
    with pytest.raises(AttributeError) as err:
        get_list(NoModel(), "UB", code, [0, 1])
    assert err.value.args == (message,)
    with pytest.raises(AttributeError) as err:
        set_list(NoModel(), "UB", code, [0, 1], [1.0, 2.0])
    assert err.value.args == (message,)


class Huge:
    """Claims more entries than the engine's int can count."""

    def __len__(self):
        return 2**31

    def __getitem__(self, i):
        raise AssertionError("nothing may be read")


def test_length_beyond_the_engines_int_range():
    with pytest.raises(OverflowError):
        get_list(NoModel(), "UB", DBL, Huge())
    with pytest.raises(OverflowError):
        set_list(NoModel(), "UB", DBL, Huge(), Huge())


@pytest.mark.parametrize("name", ["UB\0", "U\0B"])
def test_name_with_a_nul_is_refused(engine, name):
    message = f"'tarnexpy.MVar' object has no attribute '{name}'"
    with pytest.raises(AttributeError) as err:
        get_list(engine.handle(VAR), name, DBL, [0])
    assert err.value.args == (message,)
    with pytest.raises(AttributeError) as err:
        set_list(engine.handle(VAR), name, DBL, [0], [5.0])
    assert err.value.args == (message,)
    assert engine.raw_get("UB", DBL, [0]) == [1e30]


class Shrinking:
    """An index whose conversion empties the list that holds it."""

    def __init__(self, owner):
        self.owner = owner

    def __index__(self):
        self.owner.clear()
        return 0


def test_list_that_shrinks_while_read_is_no_crash(engine):
    indices = [0, 1, 2]
    indices[0] = Shrinking(indices)
    with pytest.raises(IndexError):
        get_list(engine.handle(VAR), "UB", DBL, indices)
    values = [1.0, 2.0, 3.0]
    values[0] = type("F", (), {"__float__": lambda self: values.clear() or 1.0})()
    with pytest.raises(IndexError):
        set_list(engine.handle(VAR), "UB", DBL, [0, 1, 2], values)
    assert engine.raw_get("UB", DBL, [0, 1, 2]) == [1e30] * 3


CALLS = {
    "write-double": lambda x, ind, vals: set_list(x, "UB", DBL, ind, vals),
    "read-double": lambda x, ind, vals: get_list(x, "UB", DBL, ind),
    "read-string": lambda x, ind, vals: get_list(x, "Tag", STR, ind),
    "write-string": lambda x, ind, vals: set_list(x, "Tag", STR, ind, ["c", "d"]),
    "attribute-info": lambda x, ind, vals: _propaccess._getattrinfo(x, "UB"),
    "attribute-names": lambda x, ind, vals: _propaccess._attrlist(x._cmodel, VAR),
    "read-refused": lambda x, ind, vals: get_list(x, "UB", DBL, [0, 99]),
    "write-refused": lambda x, ind, vals: set_list(x, "UB", DBL, [0, 99], vals),
    "write-wrong-type": lambda x, ind, vals: set_list(x, "Rank", INT, ind, vals),
    "unknown-attribute": lambda x, ind, vals: _propaccess._getattrinfo(x, "Nope"),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_no_references_leak(engine, call):
    x = engine.handle(VAR)
    indices, values = [0, 1], [1.5, 2.5]
    engine.raw_set("Tag", STR, [0, 1], ["a", "b"])
    assert_no_leaks(lambda: call(x, indices, values),
                    operands=(x, x._cmodel, indices, values, values[0]))


def test_string_read_keeps_the_values_the_engine_gave(engine, monkeypatch):
    # The first conversion rewrites the other names; the list still holds
    # the names read, not what became of the engine's strings.
    names = [f"a-name-longer-than-any-inline-buffer-{i}" for i in range(4)]
    engine.raw_set("Tag", STR, range(4), names)
    seen = []

    def bytestostring(b):
        if not seen:
            engine.raw_set("Tag", STR, [1, 2, 3], ["Z" * 300] * 3)
        seen.append(b)
        return b.decode()
    monkeypatch.setattr(_propaccess, "_bytestostring", bytestostring)
    assert get_list(engine.handle(VAR), "Tag", STR, [0, 1, 2, 3]) == names
