"""Constraints over arrays entering the model: Model.addConstr with array
sides returns an MConstr whose rows the engine holds."""

import numpy as np
import pytest

import tarnexpy as tx
from tarnexpy._arrayexpr import MConstr



@pytest.fixture
def x23(model):
    x = model.addMVar((2, 3))
    model.update()
    return x


@pytest.mark.parametrize("build, relation, rhs", [
    (lambda x, b: x <= b, "<", lambda b: b),
    (lambda x, b: x >= b, ">", lambda b: b),
    (lambda x, b: x == b, "=", lambda b: b),
    (lambda x, b: b >= x, "<", lambda b: b),
    (lambda x, b: x <= 4.0, "<", lambda b: np.full((2, 3), 4.0)),
    (lambda x, b: x <= b[0], "<", lambda b: np.broadcast_to(b[0], (2, 3))),
])
def test_variable_rows(model, x23, build, relation, rhs):
    b = np.arange(6.0).reshape(2, 3)
    c = model.addConstr(build(x23, b))
    assert type(c) is MConstr and c.shape == (2, 3)
    assert repr(c) == "<MConstr (2, 3) *awaiting model update*>"
    model.update()
    assert repr(c) == "<MConstr (2, 3)>"
    assert np.array_equal(c.RHS, rhs(b))
    assert (c.Relation == relation).all()
    assert list(c._idxarr().ravel()) == list(range(6))
    assert c._numrows() == 6


def test_duals_read_back_in_the_handles_shape(model, x23):
    c = model.addConstr(x23 <= 1.0, name="cap")
    model.update()
    model._setsolution("Pi", [0.5 * i for i in range(6)])
    assert np.array_equal(c.Pi, 0.5 * np.arange(6.0).reshape(2, 3))
    assert c.Caption[1, 2] == "cap[1,2]"
    assert np.array_equal(c[:, 1].Pi, [0.5, 2.0])


def test_infinite_right_sides_reach_the_engine_as_its_bound(model, x23):
    c = model.addConstr(x23 <= np.inf)
    model.update()
    assert np.isinf(c.RHS).all()


@pytest.mark.parametrize("rhs", [np.zeros((3, 3)), "text", np.zeros(4)])
def test_right_sides_that_do_not_fit_are_refused(model, x23, rhs):
    with pytest.raises(tx.TarnexError):
        model.addConstr(x23 <= rhs)
    model.update()
    assert model.NumConstrs == 0


def test_pending_variables_are_refused_before_anything_is_added(model, x23):
    y = model.addMVar(3)
    with pytest.raises(tx.TarnexError, match="Variable not in model"):
        model.addConstr(y <= 1.0)
    model.update()
    assert model.NumConstrs == 0


def test_zero_sized_and_zero_dimensional(model):
    x = model.addMVar((0, 2))
    v = model.addMVar(())
    model.update()
    empty = model.addConstr(x <= 1.0)
    assert empty.shape == (0, 2) and empty._cmodel is None
    single = model.addConstr(v >= 2.0)
    model.update()
    assert single.shape == () and single.RHS == 2.0


def test_quadratic_rows(model):
    from tarnexpy._arrayexpr import MQConstr

    x = model.addMVar((2, 2))
    model.update()
    b = np.arange(4.0).reshape(2, 2)
    q = model.addConstr(tx.TempConstr(x * x, tx.TNX.LESS_EQUAL, b), name="q")
    assert type(q) is MQConstr and q.shape == (2, 2)
    model.update()
    assert q._numqconstrs() == 4 and repr(q) == "<MQConstr (2, 2)>"
    assert np.array_equal(q.QCRHS, b) and not np.signbit(q.QCRHS).any()
    assert q.QCaption[1, 0] == "q[1,0]"
    assert (q.QRelation == "<").all()
