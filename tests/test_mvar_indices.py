"""MVar comparisons, element indices, indexed column data and text form."""

import numpy as np
import pytest

import tarnexpy as tx
import tarnexpy._arrayexpr as ax
from tarnexpy._arrayexpr import MVar

TNX = tx.TNX


@pytest.fixture
def x3(make_mvar):
    return make_mvar((3,))


# ---- comparisons --------------------------------------------------------------


def parts(tc):
    return tc._lhs, tc._sense, tc._rhs


@pytest.mark.parametrize(
    "build, sense, rhs",
    [
        (lambda x: x <= 5, "LESS_EQUAL", 5),
        (lambda x: x >= 5, "GREATER_EQUAL", 5),
        (lambda x: x == 5, "EQUAL", 5),
        (lambda x: 5 <= x, "GREATER_EQUAL", 5),
        (lambda x: 5 >= x, "LESS_EQUAL", 5),
        (lambda x: 5 == x, "EQUAL", 5),
        (lambda x: x == None, "EQUAL", None),  # noqa: E711
        (lambda x: x.__le__(rhs="r"), "LESS_EQUAL", "r"),
    ],
)
def test_comparisons_build_descriptions(x3, build, sense, rhs):
    tc = build(x3)
    assert isinstance(tc, tx.TempConstr)
    lhs, got_sense, got_rhs = parts(tc)
    assert lhs is x3 and got_sense == getattr(TNX, sense) and got_rhs == rhs


@pytest.mark.parametrize(
    "build, sense",
    [(lambda a, x: a <= x, "GREATER_EQUAL"), (lambda a, x: a >= x, "LESS_EQUAL"),
     (lambda a, x: a == x, "EQUAL")],
)
def test_numpy_array_on_the_left_defers(x3, build, sense):
    a = np.ones((2, 2))
    lhs, got_sense, rhs = parts(build(a, x3))
    assert lhs is x3 and got_sense == getattr(TNX, sense) and rhs is a


def test_rhs_is_never_examined(make_mvar, x3):
    y = make_mvar((2,))
    assert parts(x3 == x3)[2] is x3
    assert parts(x3 <= y)[2] is y
    empty = MVar(np.empty(0, dtype=object))
    assert parts(empty >= np.zeros((4, 4)))[0] is empty


@pytest.mark.parametrize("build", [lambda x: x != 0, lambda x: 0 != x, lambda x: x != x])
def test_inequality_is_refused(x3, build):
    with pytest.raises(tx.TarnexError) as info:
        build(x3)
    assert info.value.args == (-1, "Inequality constraints not supported")


@pytest.mark.parametrize("build", [lambda x: x < 1, lambda x: x > 1])
def test_strict_comparisons_are_refused(x3, build):
    with pytest.raises(TypeError):
        build(x3)


def test_sense_and_class_are_looked_up_when_called(x3, monkeypatch):
    class FakeTNX:
        LESS_EQUAL = "le!"

    monkeypatch.setattr(ax, "TNX", FakeTNX)
    monkeypatch.setattr(ax, "TempConstr", lambda *args: args)
    assert (x3 <= 1) == (x3, "le!", 1)


# ---- element indices --------------------------------------------------------------


@pytest.mark.parametrize("shape", [(), (4,), (2, 3), (0,), (0, 3)])
def test_idxarr_shapes(make_mvar, shape):
    x = make_mvar(shape)
    idx = x._idxarr()
    assert idx.dtype == np.int32 and idx.shape == shape
    assert np.array_equal(idx, np.arange(int(np.prod(shape))).reshape(shape))


def test_idxarr_of_non_contiguous_handle(make_mvar):
    x = make_mvar((3, 4))
    for y in (x.T, x[::2, ::-1], x[:, 1]):
        idx = y._idxarr()
        expected = np.array([v._colno for v in y._vararr.flat]).reshape(y.shape)
        assert np.array_equal(idx, expected)


def test_idxarr_is_a_snapshot(model, make_mvar):
    x = make_mvar((2,), update=False)
    before = x._idxarr()
    assert before.tolist() == [-1, -1]
    model.update()
    assert before.tolist() == [-1, -1] and x._idxarr().tolist() == [0, 1]


def test_idxarr_needs_colno(make_mvar):
    x = make_mvar((2,))

    class NoIndex:
        _cmodel = None

    arr = np.array([x._vararr[0], NoIndex()], dtype=object)
    with pytest.raises(AttributeError):
        MVar(arr)._idxarr()


class FromProperty:
    _cmodel = None

    def __init__(self, colno):
        self.colno = colno

    @property
    def _colno(self):
        return self.colno


class FromInstance:
    _cmodel = None
    _colno = -5  # a plain class attribute: the instance's value wins

    def __init__(self, colno):
        self._colno = colno


class FromHook:
    _cmodel = None
    _colno = property(lambda self: -99)

    def __getattribute__(self, name):
        return 7 if name == "_colno" else object.__getattribute__(self, name)


class Rebinding:
    """The first read rebinds the class's _colno; later reads see the new one."""

    _cmodel = None

    @property
    def _colno(self):
        type(self)._colno = property(lambda self: 50)
        return 1


def test_colno_is_read_as_attribute_lookup_reads_it(make_mvar):
    x = make_mvar((2,))
    shadowed = FromProperty(3)
    shadowed.__dict__["_colno"] = 100  # cannot shadow a data descriptor
    cells = [x._vararr[1], FromProperty(2), shadowed, FromInstance(4), FromHook(),
             x._vararr[0], Rebinding(), Rebinding(), x._vararr[1]]
    arr = np.empty(len(cells), dtype=object)
    arr[:] = cells
    assert MVar(arr)._idxarr().tolist() == [1, 2, 3, 4, 7, 0, 1, 50, 1]


# ---- indexed column data -------------------------------------------------------------


@pytest.mark.parametrize("dtype, result_dtype", [(None, object), ("float64", np.float64)])
def test_indexed_data_picks_by_column(make_mvar, dtype, result_dtype):
    x = make_mvar((2, 3))
    data = [10.0, 11.0, 12.0, 13.0, 14.0, 15.0]
    got = x.T._indexed_data(data, dtype)
    assert got.dtype == result_dtype and got.shape == (3, 2)
    assert np.array_equal(got.astype(float), np.array(data).reshape(2, 3).T)


@pytest.mark.parametrize("shape", [(), (0,), (0, 2)])
def test_indexed_data_small_shapes(make_mvar, shape):
    x = make_mvar(shape)
    got = x._indexed_data([5.0, 6.0], "float64")
    assert got.shape == shape
    if shape == ():
        assert got == 5.0


def test_indexed_data_out_of_range(make_mvar):
    x = make_mvar((3,))
    with pytest.raises(IndexError):
        x._indexed_data([1.0, 2.0], None)


def test_indexed_data_refuses_pending_and_removed(model, make_mvar):
    x = make_mvar((3,))
    pending = model.addVar()
    arr = np.array([x._vararr[0], pending], dtype=object)
    with pytest.raises(tx.TarnexError) as info:
        MVar(arr)._indexed_data([1.0, 2.0, 3.0, 4.0], None)
    assert info.value.args == (TNX.ERROR_NOT_IN_MODEL, "Variable not in model")
    model.update()
    model.remove(x._vararr[1])
    model.update()
    with pytest.raises(tx.TarnexError, match="Variable not in model"):
        x._indexed_data([1.0, 2.0, 3.0], None)


# ---- text form -----------------------------------------------------------------


def test_repr_of_empty_and_0d(model):
    assert repr(MVar(np.empty((0,), dtype=object))) == "<MVar (0,)>\narray([])"
    assert repr(MVar(np.empty((0, 3), dtype=object))) == "<MVar (0, 3)>\narray([], shape=(0, 3))"
    v = model.addVar(name="v")
    model.update()
    x = MVar.fromvar(v)
    assert repr(x) == f"<MVar ()>\narray({v!r})"
    assert str(x) == repr(x)


def test_repr_body_is_numpys_text_without_dtype(make_mvar):
    x = make_mvar((2, 3))
    text = repr(x)
    head, body = text.split("\n", 1)
    assert head == "<MVar (2, 3)>"
    full = repr(x._vararr)
    assert body == full[: full.rfind(",")] + ")"
    assert "dtype" not in body


def test_repr_tags(model, make_mvar):
    x = make_mvar((3,))
    assert repr(x).startswith("<MVar (3,)>\n")
    removed = x._vararr[1]
    model.remove(removed)
    model.update()
    pending = model.addVar()
    y = MVar(np.array([x._vararr[0], pending, removed], dtype=object))
    assert repr(y).startswith("<MVar (3,) *awaiting update* (some removed)>\n")
    assert repr(y[1:2]).startswith("<MVar (1,) *awaiting update*>\n")
    assert repr(y[2:]).startswith("<MVar (1,) (some removed)>\n")


def test_repr_of_subclass_says_mvar(make_mvar):
    class Sub(MVar):
        pass

    x = Sub(make_mvar((1,))._vararr)
    assert repr(x).startswith("<MVar (1,)>")


def test_members_use_an_overridden_idxarr(model, make_mvar):
    x = make_mvar((3,))

    class Reversed(MVar):
        def _idxarr(self):
            return super()._idxarr()[::-1]

    class Pending(MVar):
        def _idxarr(self):
            return np.full(self.shape, -1, dtype=np.int32)

    r = Reversed(x._vararr)
    r.LB = np.array([1.0, 2.0, 3.0])
    model.update()
    assert x.LB.tolist() == [3.0, 2.0, 1.0] and r.LB.tolist() == [1.0, 2.0, 3.0]
    assert r._indexed_data([10.0, 11.0, 12.0], "float64").tolist() == [12.0, 11.0, 10.0]
    s = MVar(x._vararr)
    s._idxarr = lambda: MVar._idxarr(s)[::-1]  # the instance's entry stands first
    s.UB = np.array([4.0, 5.0, 6.0])
    model.update()
    assert x.UB.tolist() == [6.0, 5.0, 4.0] and s.UB.tolist() == [4.0, 5.0, 6.0]
    p = Pending(x._vararr)
    assert repr(p).startswith("<MVar (3,) *awaiting update*>")
    with pytest.raises(tx.TarnexError, match="Variable not in model"):
        p._indexed_data([1.0, 2.0, 3.0], None)
