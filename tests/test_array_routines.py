"""The array routines concatenate, hstack and vstack: the result class
picked from the operands' kinds, the elements they share or copy, the
operands left as they were, and the refusals.

Values are compared element by element in a canonical text of each
element's terms, so a result is checked against NumPy's routine applied to
the operands' element values.
"""

import inspect

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
from leakcheck import assert_no_leaks
from tarnexpy._arrayexpr import (MConstr, MGenConstr, MLinExpr, MNLExpr, MQConstr, MQuadExpr,
                                 MVar, concatenate, hstack, vstack)
from tarnexpy._nucleus import LinExpr, NLExpr, QuadExpr, Var


# ---- canonical element values ------------------------------------------------

def linear_terms(le, lin):
    for c, v in zip(le.coeffs, le.vars):
        lin[v._colno] = lin.get(v._colno, 0.0) + c
    return le.constant


def element_text(const, lin, quad):
    return repr((const, sorted(lin.items()), sorted(quad.items())))


def cell_text(cell, linear_cell=None):
    """The canonical text of one element: a number, a Var, a LinExpr, or a
    QuadExpr (with the LinExpr of its array's linear part)."""
    lin, quad, const = {}, {}, 0.0
    if isinstance(cell, Var):
        lin[cell._colno] = 1.0
    elif isinstance(cell, LinExpr):
        const = linear_terms(cell, lin)
    elif isinstance(cell, QuadExpr):
        const = linear_terms(cell.getLinExpr(), lin)
        for c, v1, v2 in zip(cell.coeffs, cell.vars1, cell.vars2):
            key = tuple(sorted((v1._colno, v2._colno)))
            quad[key] = quad.get(key, 0.0) + c
    else:
        const = float(cell)
    if linear_cell is not None:
        const += linear_terms(linear_cell, lin)
    return element_text(const, lin, quad)


def texts(obj):
    """An object array of the canonical texts of obj's elements; reads a
    compact operand through a full copy, which leaves it as it is."""
    if isinstance(obj, MVar):
        cells, linear = obj._vararr, None
    elif isinstance(obj, MLinExpr):
        cells, linear = (obj._to_full() if obj._is_compact else obj)._learr, None
    elif isinstance(obj, MQuadExpr):
        full = obj._to_full() if obj._is_compact else obj
        ndle = full._ndle._to_full() if full._ndle._is_compact else full._ndle
        cells, linear = full._qearr, ndle._learr
    else:
        cells, linear = np.asarray(obj), None
    out = np.empty(cells.shape, dtype=object)
    for idx in np.ndindex(cells.shape):
        out[idx] = cell_text(cells[idx], None if linear is None else linear[idx])
    return out


def element_cells(obj):
    """The element objects an operand or result holds (Var, LinExpr,
    QuadExpr, NLExpr)."""
    if isinstance(obj, MNLExpr):
        return list(obj._nlearr.flat)
    if isinstance(obj, MVar):
        return list(obj._vararr.flat)
    if isinstance(obj, MLinExpr):
        return [] if obj._is_compact else list(obj._learr.flat)
    if isinstance(obj, MQuadExpr):
        cells = [] if obj._is_compact else list(obj._qearr.flat)
        return cells + element_cells(obj._ndle)
    return []


# ---- operands ------------------------------------------------------------------

@pytest.fixture
def world(model):
    """Operands of one model by kind, each of shape (3,)."""
    x = model.addMVar(3)
    y = model.addMVar(3)
    model.update()
    A = sp.csr_matrix(np.arange(9.0).reshape(3, 3))

    def full():
        e = MLinExpr._from_mvar(y, force_full=True)
        e *= 2.0
        e += np.array([1.0, 2.0, 3.0])
        return e

    def quad():
        q = MQuadExpr._from_mvar_times_mvar(x, y)
        q += MLinExpr._from_mvar(x, force_full=True)
        return q

    return {
        "mvar": lambda: x,
        "mvar2": lambda: y,
        "full": full,
        "compact": lambda: A @ x + np.array([1.0, 2.0, 3.0]),
        "ndarray": lambda: np.array([0.5, -1.0, 4.0]),
        "quad": quad,
        "nl": lambda: x / y + 1.0,
    }


ROUTINES = {
    "concatenate": lambda tup: concatenate(tup),
    "concatenate-None": lambda tup: concatenate(tup, axis=None),
    "hstack": hstack,
    "vstack": vstack,
}
NUMPY = {
    "concatenate": np.concatenate,
    "concatenate-None": lambda arrs: np.concatenate(arrs, axis=None),
    "hstack": np.hstack,
    "vstack": np.vstack,
}


@pytest.mark.parametrize("routine", ROUTINES)
@pytest.mark.parametrize(
    "kinds, result_class",
    [
        (("mvar", "mvar2"), MVar),
        (("mvar", "full"), MLinExpr),
        (("full", "compact", "ndarray"), MLinExpr),
        (("ndarray", "ndarray"), MLinExpr),
        (("compact",), MLinExpr),
        (("quad", "full"), MQuadExpr),
        (("ndarray", "quad", "compact"), MQuadExpr),
        (("quad", "quad"), MQuadExpr),
        (("mvar", "quad"), MQuadExpr),
    ],
    ids=lambda v: "+".join(v) if isinstance(v, tuple) else v.__name__,
)
def test_result_class_and_value_follow_the_operands(world, routine, kinds, result_class):
    ops = [world[k]() for k in kinds]
    before = [texts(op) for op in ops]
    forms = [getattr(op, "_is_compact", None) for op in ops]

    result = ROUTINES[routine](tuple(ops))

    assert type(result) is result_class
    assert np.array_equal(texts(result), NUMPY[routine](before))
    assert all(np.array_equal(texts(op), b) for op, b in zip(ops, before))
    assert [getattr(op, "_is_compact", None) for op in ops] == forms
    if result_class is MVar:
        # the operands' own Var objects in a new array
        assert all(a is b for a, b in zip(result._vararr.flat,
                                          NUMPY[routine]([op._vararr for op in ops]).flat))
        assert not any(np.shares_memory(result._vararr, op._vararr) for op in ops)
        assert result._cmodel is ops[0]._cmodel
    else:
        # full form, and no cell of an operand
        assert not result._is_compact
        if result_class is MQuadExpr:
            assert not result._ndle._is_compact
        mine = {id(c) for op in ops for c in element_cells(op) if not isinstance(c, Var)}
        assert not mine & {id(c) for c in element_cells(result)}


def tree_texts(obj):
    """The texts of the expression trees of an operand's elements."""
    trees = MNLExpr._coerce_to_exprtree_array(obj)
    return np.vectorize(lambda tree: str(NLExpr(tree)), otypes=[object])(trees)


@pytest.mark.parametrize("routine", ROUTINES)
@pytest.mark.parametrize(
    "kinds",
    [("nl", "nl"), ("nl", "mvar", "quad"), ("ndarray", "compact", "nl", "full")],
    ids="+".join,
)
def test_nonlinear_operands(world, routine, kinds):
    ops = [world[k]() for k in kinds]
    before = [tree_texts(op) for op in ops]
    result = ROUTINES[routine](tuple(ops))
    assert type(result) is MNLExpr
    assert np.array_equal(np.vectorize(str, otypes=[object])(result._nlearr),
                          NUMPY[routine](before))
    assert all(np.array_equal(tree_texts(op), b) for op, b in zip(ops, before))
    # new cells; those of a nonlinear operand over the operand's own trees
    operand_cells = {id(c) for op in ops if isinstance(op, MNLExpr) for c in op._nlearr.flat}
    assert all(type(c) is NLExpr and id(c) not in operand_cells for c in result._nlearr.flat)
    joined_trees = NUMPY[routine]([
        op._nlearr if isinstance(op, MNLExpr) else np.full(op.shape, None) for op in ops])
    for cell, tree in zip(result._nlearr.flat, joined_trees.flat):
        if tree is not None:
            assert cell._root is tree._root


def test_empty_nonlinear_result(world):
    nl, x = world["nl"](), world["mvar"]()
    result = concatenate((nl[:0], x[:0]))
    assert type(result) is MNLExpr and result.shape == (0,)


def test_changing_an_expression_result_leaves_the_operands(world):
    ops = (world["full"](), world["quad"](), world["ndarray"]())
    before = [texts(op) for op in ops]
    result = vstack(ops)
    result += 1.0
    result._ndle._learr[0, 0].constant = 99.0
    result._qearr[1, 0].add(result._qearr[1, 1])
    assert all(np.array_equal(texts(op), b) for op, b in zip(ops, before))


def test_compact_quadratic_operands(model):
    x, y = model.addMVar(1), model.addMVar(1)
    model.update()
    q = x @ y  # a 0-d compact MQuadExpr
    q1 = MQuadExpr._from_mvar_times_mvar(x, y)
    assert q._is_compact and q1._is_compact
    result = hstack((q, q1, x + 2.0))
    assert type(result) is MQuadExpr and not result._is_compact
    assert np.array_equal(texts(result), np.hstack([texts(q), texts(q1), texts(x + 2.0)]))
    assert q._is_compact and q1._is_compact


@pytest.mark.parametrize(
    "routine, shapes, expected",
    [
        (lambda t: concatenate(t, axis=1), [(2, 3), (2, 1)], (2, 4)),
        (lambda t: concatenate(t, 1), [(2, 3), (2, 1)], (2, 4)),
        (lambda t: concatenate(tup=t, axis=-2), [(2, 3), (1, 3)], (3, 3)),
        (hstack, [(2, 3), (2, 1)], (2, 4)),
        (vstack, [(3,), (3,)], (2, 3)),
        (vstack, [(), ()], (2, 1)),  # 0-d operands promoted by NumPy
        (hstack, [(), ()], (2,)),
    ],
)
def test_shapes_are_numpys(make_mvar, routine, shapes, expected):
    ops = [make_mvar(s) for s in shapes]
    assert routine(tuple(ops)).shape == expected
    assert routine(tuple(op + 0.0 for op in ops)).shape == expected


def test_one_operand_gives_a_new_object_over_new_cells(world):
    x, e = world["mvar"](), world["full"]()
    r = concatenate([x])
    assert r is not x and r._vararr is not x._vararr and list(r._vararr) == list(x._vararr)
    r = concatenate([e])
    assert r is not e and not set(map(id, r._learr)) & set(map(id, e._learr))


def test_constraint_handles_share_their_elements(model):
    x = model.addMVar(3)
    model.update()
    c1, c2 = model.addConstr(x <= 1.0), model.addConstr(x >= 0.0)
    q1 = model.addConstr(x[0].item() * x[1].item() <= 1.0)
    q2 = model.addConstr(x[1].item() * x[2].item() <= 2.0)
    qc = [MQConstr(np.array([q1], dtype=object)), MQConstr(np.array([q2], dtype=object))]
    g1 = model.addGenConstrNL(x, x[0].item())
    for ops, cls, field in [((c1, c2), MConstr, "_constrarr"),
                            (qc, MQConstr, "_qconstrarr"),
                            ((g1, g1), MGenConstr, "_constrarr")]:
        r = vstack(ops)
        assert type(r) is cls
        arrays = [getattr(op, field) for op in ops]
        assert all(a is b for a, b in zip(getattr(r, field).flat, np.vstack(arrays).flat))
        assert not any(np.shares_memory(getattr(r, field), a) for a in arrays)


def test_other_kinds_are_refused(model, world):
    x = world["mvar"]()
    c = model.addConstr(x <= 1.0)
    q = MQConstr(np.array([model.addConstr(x[0].item() * x[1].item() <= 1.0)], dtype=object))
    for tup in [(c, q), (c, x), (q, world["full"]()), (world["nl"](), c), (x, x[0].item()),
                (x, LinExpr(2.0)), (x, 3.0), (x, [1.0, 2.0, 3.0])]:
        for routine in (concatenate, hstack, vstack):
            with pytest.raises(ValueError) as info:
                routine(tup)
            assert info.value.args == ("Invalid types for array manipulation routine",)


@pytest.mark.parametrize(
    "tup, error, message",
    [
        ((), ValueError, "need at least one array"),
        ([], ValueError, "need at least one array"),
        (5, TypeError, "not iterable"),
    ],
)
def test_errors_before_any_kind_is_known(tup, error, message):
    with pytest.raises(error, match=message):
        concatenate(tup)


def test_numpy_errors_pass_through(world):
    x = world["mvar"]()
    with pytest.raises(ValueError, match="zero-dimensional"):
        concatenate((x[0], x[1]))
    with pytest.raises(np.exceptions.AxisError if hasattr(np, "exceptions") else np.AxisError):
        concatenate((x, x), axis=1)
    with pytest.raises(TypeError):  # Var objects are no constants
        concatenate((world["full"](), np.array(list(x._vararr), dtype=object)))


def test_a_generator_of_operands_is_read_once(world):
    x, y = world["mvar"](), world["mvar2"]()
    r = hstack(op for op in (x, y))
    assert type(r) is MVar and r.shape == (6,)
    r = concatenate(op for op in (world["ndarray"](), world["full"](), world["quad"]()))
    assert type(r) is MQuadExpr and r.shape == (9,)


def test_copy_functions_refuse_other_expression_kinds(world):
    from tarnexpy._arrayexpr import _copy_learr, _copy_learr_qearr

    with pytest.raises(AssertionError) as info:
        _copy_learr(world["quad"]())
    assert info.value.args == ()
    qearr, learr = _copy_learr_qearr(world["full"]())
    assert qearr.shape == learr.shape == (3,)
    with pytest.raises(AttributeError):
        _copy_learr_qearr(world["nl"]())


def test_signatures_and_docstrings():
    for func, params, purpose in [
        (concatenate, "(tup, axis=0)", "Join a sequence of arrays along an existing axis."),
        (hstack, "(tup)", "Stack arrays in sequence horizontally (column wise)."),
        (vstack, "(tup)", "Stack arrays in sequence vertically (row wise)."),
    ]:
        assert str(inspect.signature(func)) == params
        doc = func.__doc__
        assert [s for s in ("ROUTINE:", "PURPOSE:", "ARGUMENTS:", "RETURN VALUE:", "EXAMPLE:")
                if s in doc] == ["ROUTINE:", "PURPOSE:", "ARGUMENTS:", "RETURN VALUE:",
                                 "EXAMPLE:"]
        assert purpose in doc and "tup: A sequence of matrix-friendly API objects" in doc
    assert tx.concatenate is concatenate


def test_no_reference_leaks(world):
    ops = [world[k]() for k in ("mvar", "full", "compact", "ndarray", "quad", "nl")]
    cells = [c for op in ops for c in element_cells(op)]
    assert_no_leaks(lambda: (concatenate(ops), hstack(ops[:2]), vstack(ops[:1]),
                             concatenate((ops[0], 1))),
                    operands=(*ops, *cells), times=300)
