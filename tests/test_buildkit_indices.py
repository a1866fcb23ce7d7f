"""tarnexpy._buildkit: the model index of one variable or constraint
(_extract_varlike_cindex, _extract_constrlike_cindex) and the column data
of variables (_map_coldata_to_vars), with elements that are in the model,
pending or removed."""

import numpy as np
import pytest

import tarnexpy as tx
from tarnexpy import _buildkit as bk
from tarnexpy._arrayexpr import MConstr, MQConstr, MVar
from tarnexpy._errkinds import TarnexError


class SpyModel:
    """A model whose ownership test records what it was asked."""

    def __init__(self, model):
        self.model, self.asked = model, []

    def _owns(self, obj):
        self.asked.append(obj)
        return self.model._owns(obj)


@pytest.fixture
def elements(model):
    """Variables and constraints of `model` in each state: 'in' (indices
    0, 1, 2 for the variables), 'pending' and 'removed'; and a variable of
    another model."""
    v = [model.addVar(name=f"v{i}") for i in range(4)]
    model.update()
    c = [model.addConstr(v[0] <= 1.0), model.addConstr(v[1] <= 1.0)]
    q = [model.addConstr(v[0] * v[1] <= 1.0), model.addConstr(v[1] * v[2] <= 1.0)]
    model.update()
    model.remove([v[3], c[1], q[1]])
    model.update()
    other = tx.Model()
    stranger = other.addVar()
    other.update()
    yield {
        "var": {"in": v[2], "pending": model.addVar(), "removed": v[3]},
        "constr": {"in": c[0], "removed": c[1], "qin": q[0], "qremoved": q[1]},
        "vars": v[:3], "stranger": stranger, "model": model,
    }
    other.dispose()


def not_in_model(info, what):
    assert info.value.args == (tx.TNX.ERROR_NOT_IN_MODEL, f"{what} not in model")


def handle(cls, element):
    return cls(np.array([element], dtype=object))


@pytest.mark.parametrize("wrap", [False, True], ids=["Var", "MVar"])
def test_variable_index(elements, wrap):
    var = elements["var"]["in"]
    source = handle(MVar, var) if wrap else var
    spy = SpyModel(elements["model"])
    assert bk._extract_varlike_cindex(source) == 2
    assert bk._extract_varlike_cindex(source, model=spy) == 2 and spy.asked == [var]
    # no model given: the index of a variable of any model
    assert bk._extract_varlike_cindex(elements["stranger"]) == 0
    with pytest.raises(TarnexError) as info:
        bk._extract_varlike_cindex(elements["stranger"], elements["model"])
    not_in_model(info, "Variable")


@pytest.mark.parametrize("state", ["pending", "removed"])
@pytest.mark.parametrize("with_model", [False, True])
def test_variable_outside_the_model(elements, state, with_model):
    var = elements["var"][state]
    spy = SpyModel(elements["model"]) if with_model else None
    with pytest.raises(TarnexError) as info:
        bk._extract_varlike_cindex(var, spy)
    not_in_model(info, "Variable")
    if with_model:
        assert spy.asked == [var]  # asked before the index is looked at


@pytest.mark.parametrize("name, cls", [("in", MConstr), ("qin", MQConstr)])
def test_constraint_index(elements, name, cls):
    constr = elements["constr"][name]
    spy = SpyModel(elements["model"])
    for source in (constr, handle(cls, constr)):
        assert bk._extract_constrlike_cindex(source) == 0
        assert bk._extract_constrlike_cindex(source, spy) == 0
    assert spy.asked == [constr, constr]


@pytest.mark.parametrize("name", ["removed", "qremoved"])
def test_removed_constraint_is_refused_before_its_model_is_asked(elements, name):
    spy = SpyModel(elements["model"])
    with pytest.raises(TarnexError) as info:
        bk._extract_constrlike_cindex(elements["constr"][name], spy)
    not_in_model(info, "Constraint")
    assert spy.asked == []


def test_constraint_of_another_model(elements):
    other = tx.Model()
    try:
        with pytest.raises(TarnexError) as info:
            bk._extract_constrlike_cindex(elements["constr"]["in"], other)
        not_in_model(info, "Constraint")
    finally:
        other.dispose()


@pytest.mark.parametrize(
    "func, source, message",
    [
        (bk._extract_varlike_cindex, 5, "5 is not a variable"),
        (bk._extract_varlike_cindex, "c1", "c1 is not a variable"),
        (bk._extract_constrlike_cindex, "c1", "c1 is not a constraint"),
        (bk._extract_constrlike_cindex, 2.5, "2.5 is not a constraint"),
    ],
)
def test_wrong_kind_of_source(func, source, message):
    with pytest.raises(TypeError) as info:
        func(source)
    assert info.value.args == (message,)


def test_handles_of_other_sizes_fail_in_item(elements):
    vs = elements["vars"]
    with pytest.raises(ValueError):
        bk._extract_varlike_cindex(MVar(np.array(vs, dtype=object)))
    with pytest.raises(TypeError, match="is not a variable"):
        bk._extract_varlike_cindex(handle(MConstr, elements["constr"]["in"]))


# ---- _map_coldata_to_vars -------------------------------------------------------

COLDATA = [10, 11, 12, 13]


def test_column_data_in_the_form_of_the_variables(elements):
    v0, v1, v2 = elements["vars"]
    x = MVar(np.array([[v2, v0]], dtype=object))
    assert bk._map_coldata_to_vars(COLDATA, v1) == 11
    got = bk._map_coldata_to_vars(COLDATA, x)
    assert got.shape == (1, 2) and got.dtype == object and got.tolist() == [[12, 10]]
    got = bk._map_coldata_to_vars(np.array(COLDATA), x, dtype=np.float64)
    assert got.dtype == np.float64 and got.tolist() == [[12.0, 10.0]]
    assert bk._map_coldata_to_vars(COLDATA, (v2, v0)) == [12, 10]
    arrays = bk._map_coldata_to_vars(COLDATA, [x, x[0, 1]], float)
    assert [a.tolist() for a in arrays] == [[[12.0, 10.0]], 10.0]
    got = bk._map_coldata_to_vars(COLDATA, {"a": v2, "b": v0})
    assert type(got) is tx.tupledict and got == {"a": 12, "b": 10}
    assert list(got) == ["a", "b"]
    got = bk._map_coldata_to_vars(COLDATA, tx.tupledict([(("k", 1), x)]), dtype=None)
    assert got[("k", 1)].tolist() == [[12, 10]]
    # dtype has no effect on single variables; entries are not copied
    entry = object()
    assert bk._map_coldata_to_vars([0, 0, entry], [v2], dtype=np.float64)[0] is entry


@pytest.mark.parametrize("empty, kind", [([], list), ((), list), ({}, tx.tupledict)])
def test_no_variables(empty, kind):
    got = bk._map_coldata_to_vars(COLDATA, empty)
    assert type(got) is kind and len(got) == 0


@pytest.mark.parametrize(
    "make",
    [lambda v: v, lambda v: [v], lambda v: {"k": v},
     lambda v: MVar(np.array([v], dtype=object)), lambda v: [MVar(np.array([v], dtype=object))]],
    ids=["Var", "list", "dict", "MVar", "list-of-MVar"],
)
@pytest.mark.parametrize("state", ["pending", "removed"])
def test_variables_without_a_column_are_refused(elements, make, state):
    # A negative index would pick the entry of another column from the end.
    with pytest.raises(TarnexError) as info:
        bk._map_coldata_to_vars(COLDATA, make(elements["var"][state]))
    not_in_model(info, "Variable")


def test_the_first_element_decides_the_kind(elements):
    v0 = elements["vars"][0]
    x = MVar(np.array([v0], dtype=object))
    with pytest.raises(AttributeError, match="__cindex__"):
        bk._map_coldata_to_vars(COLDATA, [v0, x])
    with pytest.raises(AttributeError, match="_indexed_data"):
        bk._map_coldata_to_vars(COLDATA, [x, v0])
    with pytest.raises(TypeError):
        bk._map_coldata_to_vars(COLDATA, (v for v in [v0]))
    with pytest.raises(IndexError):
        bk._map_coldata_to_vars([], v0)
