"""Repeated operations on the scalar objects of _nucleus, their failures
included, leave the reference counts of their operands unchanged and leak no
objects."""

import numpy as np
import pytest

import tarnexpy as tx
from leakcheck import assert_no_leaks
from tarnexpy._nucleus import LinExpr, NLExpr, QuadExpr, TempConstr, _ExprTree


@pytest.fixture(scope="module")
def operands():
    """x, y (variables with a solution value), le = 2 x + y + 1, q = x y - x."""
    m = tx.Model()
    x, y = m.addVar(name="x"), m.addVar(name="y")
    m.update()
    m._setsolution("X", [1.0, 2.0])
    yield x, y, 2 * x + y + 1, x * y - x
    m.dispose()


def add_itself(le):
    fresh = le.copy()
    fresh.add(fresh)
    return fresh


def cycle(le):
    fresh = LinExpr()
    fresh.cont_ref = fresh


OPERATIONS = {
    # arithmetic
    "linear": lambda x, y, le, q: 2 * x - y / 4 + 3,
    "quadratic": lambda x, y, le, q: (le - 1) * (x + 1) + x ** 2 - q,
    "unary": lambda x, y, le, q: (-le, +le, -q, +q),
    "numpy-scalars": lambda x, y, le, q: np.float64(2) * le + np.int32(3) * q,
    "numpy-array": lambda x, y, le, q: np.array([1.0, 2.0]) * le,
    "sum": lambda x, y, le, q: sum([x, le, q]),
    # constructors and in-place methods
    "linexpr": lambda x, y, le, q: LinExpr([1.0, 2.0], [x, y]),
    "quadexpr": lambda x, y, le, q: QuadExpr(le),
    "add-itself": lambda x, y, le, q: add_itself(le),
    "normalize": lambda x, y, le, q: (le + le)._normalize(),
    "terms": lambda x, y, le, q: (le.getVar(0), le.getCoeff(1), le.size(), q.size()),
    "str": lambda x, y, le, q: (str(le), str(q), repr(x)),
    # comparisons and constraint descriptions
    "compare": lambda x, y, le, q: (le <= x, q >= 1, x == le, 1 <= le),
    "tempconstr": lambda x, y, le, q: TempConstr(le, "<", np.zeros(2)),
    # expression trees
    "trees": lambda x, y, le, q: NLExpr(_ExprTree._from_plus(_ExprTree._from_var(x),
                                                             _ExprTree._from_constant(2.0))),
    # single-object attributes
    "attribute-read": lambda x, y, le, q: (x.X, x.Tag, x.LB),
    "attribute-write": lambda x, y, le, q: setattr(y, "UB", 5.0),
    "value": lambda x, y, le, q: (le.getValue(), q.getValue()),
    # refusals
    "refused-operand": lambda x, y, le, q: le + "a",
    "nonpolynomial": lambda x, y, le, q: q * x,
    "division-by-zero": lambda x, y, le, q: le / 0,
    "refused-constructor": lambda x, y, le, q: LinExpr([1.0, 2.0], [x, "y"]),
    "refused-field": lambda x, y, le, q: setattr(LinExpr(), "coeffs", (1.0,)),
    "refused-cycle": lambda x, y, le, q: cycle(le),
    "refused-attribute": lambda x, y, le, q: setattr(x, "X", 1.0),
    "unknown-attribute": lambda x, y, le, q: x.Nope,
    "refused-tree": lambda x, y, le, q: _ExprTree._from_plus(_ExprTree._from_var(x), 1.0),
}


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_no_reference_leaks(operands, op):
    x, y, le, q = operands
    watched = (x, y, le, q, le.coeffs, le.vars, q.linexpr, x._cmodel)
    assert_no_leaks(lambda: op(*operands), operands=watched)
