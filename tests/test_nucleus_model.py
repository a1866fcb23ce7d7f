"""The model class: elements, their indices through add/update/remove,
constraints, solution values and the model handle."""

import numpy as np
import pytest

import tarnexpy
from tarnexpy import TNX, Model, TarnexError
from tarnexpy._nucleus import Constr, GenConstr, NLExpr, QConstr, Var, _ExprTree


@pytest.fixture
def model():
    m = Model("test")
    yield m
    m.dispose()


@pytest.fixture
def xyz(model):
    x, y, z = (model.addVar(name=n) for n in "xyz")
    model.update()
    return x, y, z


def indices(elements):
    return [e.__cindex__() for e in elements]


# ---- elements and their indices ----------------------------------------------------


def test_variables_are_pending_until_update(model):
    x = model.addVar(lb=-1.0, ub=4.0, cost=2.0, kind="I", name="x")
    assert isinstance(x, Var) and x._colno == -1 and x.__cindex__() == -1
    assert x._cmodel is model._cmodel and (x._typename, x._typeenum) == ("Var", 1)
    assert model.variables() == [] and repr(x) == "<tarnexpy.Var x>"
    model.update()
    assert model.variables() == [x] and x._colno == 0
    assert (x.LB, x.UB, x.Cost, x.Kind, x.Tag) == (-1.0, 4.0, 2.0, "I", "x")


def test_infinite_bounds_reach_the_engine_as_its_infinity(model):
    x = model.addVar(lb=-float("inf"), ub=float("inf"))
    model.update()
    assert (x.LB, x.UB) == (-float("inf"), float("inf"))


def test_texts_of_elements(model):
    named, unnamed = model.addVar(name="x"), model.addVar()
    assert (repr(named), repr(unnamed)) == ("<tarnexpy.Var x>",
                                            "<tarnexpy.Var (pending)>")
    model.update()
    assert (str(named), str(unnamed), repr(unnamed)) == ("x", "var1", "<tarnexpy.Var var1>")
    unnamed.Tag = "w"
    assert str(unnamed) == "w" and str(2 * unnamed + named) == "2.0 w + x"
    model.remove(named)
    model.update()
    assert repr(named) == "<tarnexpy.Var (removed)>"


def test_remove_renumbers_the_kept_elements(model, xyz):
    x, y, z = xyz
    c0 = model.addConstr(x + y <= 1, name="c0")
    c1 = model.addConstr(y + z >= 2, name="c1")
    model.update()
    model.remove([y, c0])
    assert indices([x, y, z, c0, c1]) == [0, 1, 2, 0, 1]   # only at the update
    model.update()
    assert indices([x, y, z, c0, c1]) == [0, -2, 1, -2, 0]
    assert model.variables() == [x, z] and model.linearConstraints() == [c1]
    assert model.VarCount == 2 and model.NumConstrs == 1 and z.Tag == "z"


def test_removing_a_pending_element(model, xyz):
    x, _, _ = xyz
    w = model.addVar(name="w")
    v = model.addVar(name="v")
    model.remove(w)
    model.update()
    assert indices([x, w, v]) == [0, -2, 3] and model.VarCount == 4
    assert v.Tag == "v"


def test_removing_twice_and_removing_foreign_elements(model, xyz):
    x, y, _ = xyz
    model.remove(x)
    model.remove([x, x])
    model.update()
    assert model.VarCount == 2
    model.remove(x)                        # already gone: nothing to do
    model.update()
    assert model.VarCount == 2
    other = Model()
    try:
        foreign = other.addVar()
        with pytest.raises(TarnexError) as info:
            model.remove([y, foreign])
        assert info.value.errno == TNX.ERROR_NOT_IN_MODEL
        model.update()
        assert y._colno == 0                # nothing was removed
    finally:
        other.dispose()
    with pytest.raises(TypeError):
        model.remove(3)


def test_many_variables_removed_at_once(model):
    # Its timing at scale: bench/bench_scale.py.
    mv = model.addMVar((100, 1000), ub=np.arange(1e5).reshape(100, 1000))
    model.update()
    cells = mv._vararr
    assert cells[99, 999]._colno == 99999 and cells[3, 4].UB == 3004.0
    model.remove(mv[:50])
    model.update()
    assert cells[0, 0]._colno == -2 and cells[50, 0]._colno == 0
    assert model.VarCount == 50000


# ---- addMVar ------------------------------------------------------------------------


def test_addmvar_broadcasts_its_arguments(model):
    mv = model.addMVar((2, 3), lb=np.array([1.0, 2.0, 3.0]), ub=[[10.0], [20.0]],
                       kind=np.array(["C", "I", "B"]), name="x")
    model.update()
    cells = mv._vararr
    assert cells.shape == (2, 3) and all(isinstance(v, Var) for v in cells.flat)
    assert [v._colno for v in cells.flat] == list(range(6))
    assert [v.LB for v in cells.flat] == [1.0, 2.0, 3.0] * 2
    assert [v.UB for v in cells.flat] == [10.0] * 3 + [20.0] * 3
    assert [v.Kind for v in cells.flat] == ["C", "I", "B"] * 2
    assert [v.Tag for v in cells[1]] == ["x[1,0]", "x[1,1]", "x[1,2]"]


@pytest.mark.parametrize("shape, count", [(3, 3), ((), 1), ((2, 0), 0), ((4,), 4)])
def test_addmvar_shapes(model, shape, count):
    mv = model.addMVar(shape, name="v")
    model.update()
    assert mv._vararr.shape == (shape if isinstance(shape, tuple) else (shape,))
    assert model.VarCount == count


def test_addmvar_refuses_shapes_that_do_not_broadcast(model):
    with pytest.raises(ValueError):
        model.addMVar((2, 3), lb=np.zeros(2))
    model.update()
    assert model.VarCount == 0


# ---- constraints ---------------------------------------------------------------------


@pytest.mark.parametrize("argument", ["lb", "ub", "cost"])
def test_addmvar_refuses_masked_entries(model, argument):
    """The value under a mask is no bound: it is refused, not revealed."""
    hidden = np.ma.masked_array([1.0, -999.0, 3.0], mask=[0, 1, 0])
    with pytest.raises(ValueError, match=r"^masked array has a masked entry at position \(1,\)"):
        model.addMVar(3, **{argument: hidden})
    model.update()
    assert model.VarCount == 0
    x = model.addMVar(3, **{argument: np.ma.masked_array([1.0, 2.0, 3.0], mask=False)})
    model.update()
    assert x.shape == (3,) and model.VarCount == 3


@pytest.mark.parametrize("build, sense, rhs", [
    (lambda x, y, z: 2 * x + y <= 3, "<", 3.0),
    (lambda x, y, z: 2 * x + y + 1 <= 3 * z + 4, "<", 3.0),
    (lambda x, y, z: x >= y, ">", 0.0),
    (lambda x, y, z: 5 == x - y, "=", 5.0),     # reflected: x - y == 5
    (lambda x, y, z: x + x - 2 * x == 1, "=", 1.0),
])
def test_linear_constraints_move_everything_left(model, xyz, build, sense, rhs):
    c = model.addConstr(build(*xyz), name="c")
    assert isinstance(c, Constr) and c.__cindex__() == -1
    assert (c._typename, c._typeenum) == ("Constr", 2)
    model.update()
    assert (c.Relation, c.RHS, c.Caption, str(c)) == (sense, rhs, "c", "c")
    assert model.linearConstraints() == [c] and c.__cindex__() == 0


def test_quadratic_sides_give_a_qconstr(model, xyz):
    x, y, _ = xyz
    q = model.addConstr(x * y + x <= 2 + y * y, name="q")
    assert isinstance(q, QConstr) and (q._typename, q._typeenum) == ("QConstr", 4)
    model.update()
    assert (q.QRelation, q.QCRHS, q.QCaption) == ("<", 2.0, "q")
    assert model.quadraticConstraints() == [q] and model.linearConstraints() == []


@pytest.mark.parametrize("sides", ["pending", "foreign"])
def test_constraints_need_variables_of_the_updated_model(model, xyz, sides):
    x, _, _ = xyz
    other = Model()
    try:
        v = model.addVar() if sides == "pending" else other.addVar()
        other.update()
        with pytest.raises(TarnexError) as info:
            model.addConstr(x + v <= 1)
        assert info.value.errno == TNX.ERROR_NOT_IN_MODEL
        model.update()
        assert model.NumConstrs == 0
    finally:
        other.dispose()


def test_addconstr_refusals(model, xyz):
    x, _, _ = xyz
    with pytest.raises(TarnexError):
        model.addConstr(True)
    with pytest.raises(TarnexError):
        model.addConstr(tarnexpy.TempConstr(x, "<=", 1.0))
    with pytest.raises(TarnexError):
        model.addConstr(tarnexpy.TempConstr(x, "<", np.array([1.0, 2.0])))


def test_general_constraints_keep_their_tree(model, xyz):
    x, y, z = xyz
    expr = NLExpr(_ExprTree._from_square(_ExprTree._from_var(x)))
    g = model.addGenConstrNL(z, expr, name="g")
    h = model.addGenConstrNL(y, 2 * x + 1)
    assert isinstance(g, GenConstr) and (g._typename, g._typeenum) == ("GenConstr", 5)
    assert g._resvar is z and g._tree is expr._root
    assert str(h._tree) == "(plus (multiply 2.0 x) 1.0)"
    model.update()
    assert model.generalConstraints() == [g, h] and g.GCaption == "g"
    assert model.GenCount == 2


# ---- solution values ------------------------------------------------------------------


def test_setsolution_feeds_getvalue(model, xyz):
    x, y, z = xyz
    with pytest.raises(TarnexError):
        (x + 1).getValue()                 # no solution yet
    model._setsolution("X", [1.0, 2.0, 3.0])
    assert x.X == 1.0
    assert (2 * x + y - 1).getValue() == 3.0
    assert (x * y + 2 * z * z + x).getValue() == 1.0 * 2.0 + 18.0 + 1.0
    model._setsolution("X", {y: 5.0})
    assert (x + y).getValue() == 6.0
    with pytest.raises(AttributeError):
        x.X = 2.0                          # read-only outside the test support


def test_setsolution_other_kinds_and_model_attributes(model, xyz):
    x, y, _ = xyz
    c = model.addConstr(x + y <= 1)
    model.update()
    model._setsolution("Pi", np.array([0.5]))
    model._setsolution("ObjVal", 7.5)
    assert c.Pi == 0.5 and model.ObjVal == 7.5
    with pytest.raises(ValueError):
        model._setsolution("X", [1.0])     # one value per variable
    other = Model()
    try:
        v = other.addVar()
        other.update()
        with pytest.raises(TarnexError):
            model._setsolution("X", {v: 1.0})
    finally:
        other.dispose()


def test_getvalue_of_pending_variables(model, xyz):
    model._setsolution("X", [1.0, 2.0, 3.0])
    w = model.addVar()
    with pytest.raises(TarnexError):
        (w + 1).getValue()


# ---- the model ---------------------------------------------------------------------------


def test_model_attributes(model):
    assert model.Title == "test"
    model.Title = "renamed"
    assert model.getAttr("Title") == "renamed"
    with pytest.raises(AttributeError):
        model.NoSuchAttribute


def test_getattr_setattr_over_elements(model, xyz):
    x, y, z = xyz
    model.setAttr("UB", [x, y], [1.0, 2.0])
    model.setAttr("LB", [x, z], -1.0)
    assert model.getAttr("UB", [x, y]) == [1.0, 2.0]
    assert model.getAttr("LB", [x, y, z]) == [-1.0, 0.0, -1.0]
    assert model.getAttr("UB", x) == 1.0
    with pytest.raises(ValueError):
        model.setAttr("UB", [x, y], [1.0])


def test_busy_model_refuses_changes(model, xyz):
    model._setbusy(True)
    with pytest.raises(TarnexError) as info:
        model.addVar()
    assert info.value.errno == TNX.ERROR_OPTIMIZATION_IN_PROGRESS
    model._setbusy(False)
    model.addVar()
    model.update()
    assert model.VarCount == 4


def test_owns(model, xyz):
    x, _, _ = xyz
    other = Model()
    try:
        assert model._owns(x) and not other._owns(x)
        assert not model._owns(object()) and not model._owns(3)
    finally:
        other.dispose()


def test_dispose_frees_the_engine_model():
    m = Model()
    x = m.addVar()
    m.update()
    handle = m._cmodel
    assert isinstance(handle._enginehandle, int) and handle._enginehandle != 0
    assert m._cenv._enginehandle != 0
    m.dispose()
    assert handle._enginehandle == 0 and x._cmodel is handle
    with pytest.raises(TarnexError):
        m.addVar()
    with pytest.raises(TarnexError):
        m.update()
    assert str(x) == "var0"                   # texts still work
    m.dispose()                             # twice is harmless


class DisposingNumber(int):
    """An int whose float conversion disposes of the model first."""

    model = None

    def __float__(self):
        self.model.dispose()
        return float(int(self))


@pytest.mark.parametrize("add", [
    lambda m, x, n: m.addVar(lb=n),
    lambda m, x, n: m.addConstr(x <= n),
    lambda m, x, n: m.addConstr(x * x <= n),
    lambda m, x, n: m._setsolution("X", [n]),
    lambda m, x, n: m._setsolution("X", {x: n}),
], ids=["addVar", "addConstr", "addConstr-quadratic", "_setsolution-list",
        "_setsolution-dict"])
def test_model_disposed_by_a_conversion_is_not_used(add):
    m = Model()
    x = m.addVar()
    m.update()
    DisposingNumber.model = m
    with pytest.raises(TarnexError, match="Model has been disposed"):
        add(m, x, DisposingNumber(1))


def test_too_many_variables_are_refused_before_anything_is_built(model):
    model.addVar()
    with pytest.raises(TarnexError, match="Too many variables") as err:
        model.addMVar((2**16, 2**15))
    assert err.value.errno == TNX.ERROR_INVALID_ARGUMENT
    model.update()
    assert model.VarCount == 1


def test_elements_keep_the_engine_model_alive():
    m = Model()
    x = m.addVar(name="x", ub=3.0)
    m.update()
    del m
    assert x.UB == 3.0 and str(x) == "x"


@pytest.mark.parametrize("out", [np.empty(2, dtype=object), np.empty(3),
                                 np.empty(6, dtype=object)[::2]])
def test_refused_output_array_adds_nothing(model, out):
    from tarnexpy import _nucleus

    with pytest.raises((TypeError, ValueError)):
        _nucleus._add_columns(model._cmodel, 3, 0.0, 1.0, 0.0, "C", None, out)
    model.update()
    assert model.VarCount == 0


def test_module_reexports_and_tupledict():
    from tarnexpy import _nucleus, _toolbox, _errkinds

    assert _nucleus.TarnexError is _errkinds.TarnexError
    assert _nucleus._isscalar is _toolbox._isscalar
    td = _nucleus.tupledict(iter([((1, "a"), 2.0), ((2, "b"), 3.0)]))
    assert isinstance(td, dict) and td[2, "b"] == 3.0
    with pytest.raises(AttributeError):
        _nucleus.no_such_name
