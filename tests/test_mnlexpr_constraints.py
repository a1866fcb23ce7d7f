"""MNLExpr: comparisons (only y == f(x) with variables on one side) and
nonlinear general constraints through the model."""

import numpy as np
import pytest

from arith_world import World
from nltrees import make_mnlexpr, make_mquadexpr
from tarnexpy import TNX
from tarnexpy._arrayexpr import MGenConstr, MNLExpr, MVar
from tarnexpy._errkinds import TarnexError
from tarnexpy._nucleus import GenConstr, TempConstr


@pytest.fixture
def world():
    w = World()
    yield w
    w.dispose()


Y_EQUALS_F = "Nonlinear constraints must take the form y=f(x)"


def test_equal_to_variables_is_the_variables_own_description(world):
    f, _ = make_mnlexpr(world, (3,))
    y, _ = world.mvar((3,))
    for c in (f == y, y == f):
        assert type(c) is TempConstr and c._lhs is y and c._sense == TNX.EQUAL and c._rhs is f
    v = world.vars[0]
    c = f == v
    assert type(c) is TempConstr and (c._lhs, c._sense, c._rhs) == (v, TNX.EQUAL, f)


@pytest.mark.parametrize("other", ["number", "ndarray", "full", "mquadexpr", "mnlexpr", "none"])
def test_equal_to_anything_else_is_refused(world, other):
    f, _ = make_mnlexpr(world, (3,))
    operand = {"mquadexpr": lambda: make_mquadexpr(world, (3,))[0],
               "mnlexpr": lambda: make_mnlexpr(world, (3,))[0],
               "none": lambda: None}.get(other, lambda: world.make(other, (3,))[0])()
    with pytest.raises(TarnexError) as info:
        f == operand
    assert info.value.args == (TNX.ERROR_INVALID_ARGUMENT, Y_EQUALS_F)


@pytest.mark.parametrize("compare, text", [
    (lambda f, y: f != y, "Inequality constraints not supported"),
    (lambda f, y: f <= y, Y_EQUALS_F),
    (lambda f, y: f >= 0, Y_EQUALS_F),
    (lambda f, y: 0 <= f, Y_EQUALS_F),
], ids=["ne", "le", "ge", "reflected-ge"])
def test_other_comparisons_are_refused(world, compare, text):
    f, _ = make_mnlexpr(world, (3,))
    y, _ = world.mvar((3,))
    with pytest.raises(TarnexError) as info:
        compare(f, y)
    assert info.value.args == (TNX.ERROR_INVALID_ARGUMENT, text)


def test_a_variable_side_that_declines_is_refused_not_asked_again(world):
    class Declining(MVar):
        def __eq__(self, other):
            return NotImplemented

    f, _ = make_mnlexpr(world, (3,))
    y = Declining(world.mvar((3,))[0]._vararr)
    with pytest.raises(TarnexError) as info:
        f == y
    assert info.value.args == (TNX.ERROR_INVALID_ARGUMENT, Y_EQUALS_F)


def test_add_as_constr_hands_the_array_to_the_model():
    calls = []

    class Model:
        def addGenConstrNL(self, *args):
            calls.append(args)
            return "added"

    f = MNLExpr(np.empty(0, dtype=object))
    y = object()
    assert f._addAsConstr(Model(), y, "name") == "added"
    assert calls == [(y, f, "name")]


def check_generals(world, c, y, f):
    assert type(c) is MGenConstr and c.shape == y.shape
    world.model.update()
    cells = list(c._constrarr.flat)
    assert all(type(g) is GenConstr for g in cells)
    assert [g._resvar for g in cells] == list(y._vararr.flat)
    trees = np.broadcast_to(MNLExpr._coerce_to_exprtree_array(f), y.shape)
    assert all(g._tree is t for g, t in zip(cells, trees.flat))


def test_add_constr_of_y_equals_f_gives_general_constraints(world):
    f, _ = make_mnlexpr(world, (2, 3))
    y, _ = world.mvar((2, 3))
    c = world.model.addConstr(y == f, name="nl")
    check_generals(world, c, y, f)
    assert [g.GCaption for g in c._constrarr.flat][:2] == ["nl[0,0]", "nl[0,1]"]


def test_add_gen_constr_nl_takes_arrays_and_broadcasts_them(world):
    f, _ = make_mnlexpr(world, (3,))
    y, _ = world.mvar((2, 3))
    check_generals(world, world.model.addGenConstrNL(y, f), y, f)


def test_operators_of_variables_reach_a_constraint(world):
    x, _ = world.mvar((3,))
    y, _ = world.mvar((3,))
    f = 1 / x + x ** 3
    check_generals(world, world.model.addConstr(y == f), y, f)
