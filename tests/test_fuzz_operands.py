"""Seeded random operands × shapes × operators against a NumPy reference.

Every operand is made together with its value on the stand-in solution (the
values written with `Model._setsolution("X", ...)`), and every result is
evaluated on that solution. Each call must either return a result equal to
NumPy's answer on the values, or raise a Python exception; either way its
operands are left as they were.

The test is a set of registries; a new class takes part by adding entries:

- OPERANDS: kind -> Operand(make, operators, modelling): make(ctx, shape)
  returns (operand, value), value being what NumPy computes with (a float
  array of that shape, or a number for the scalar kinds, which ignore the
  shape); `operators` names the operators the kind takes part in; a case
  draws only kinds that take part in its operator, at least one of them a
  modelling kind (the others are constants);
- OPERATORS: name -> Operator(apply, reference, arity, lazy_shapes);
- EVALUATE: result type -> function giving its value on the solution (an
  array, a number, or a Constraint for constraint descriptions);
- SNAPSHOT: operand type -> function giving a comparable picture of its state.

A result or operand of a type missing from EVALUATE or SNAPSHOT fails the
test and names the type.
"""

import operator
import warnings
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

import tarnexpy as tx
from tarnexpy import TNX
from nltrees import nl_value
from tarnexpy._arrayexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from tarnexpy._nucleus import LinExpr, QuadExpr, TempConstr, Var, _ExprTree

NVARS = 64
SHAPES = [(), (1,), (3,), (0,), (2, 3), (1, 3), (2, 1), (3, 3), (2, 0), (2, 2, 3)]
SEEDS = range(6)
CASES_PER_SEED = 250


@dataclass
class Context:
    model: object
    variables: list
    values: np.ndarray  # the solution value of each variable
    rng: object


@pytest.fixture(scope="module")
def ctx():
    m = tx.Model()
    variables = [m.addVar(name=f"v{i}") for i in range(NVARS)]
    m.update()
    values = np.array([1.5 + 0.25 * i for i in range(NVARS)])
    m._setsolution("X", values.tolist())
    yield Context(m, variables, values, None)
    m.dispose()


# ---- operands ---------------------------------------------------------------------

def make_mvar(ctx, shape):
    picked = ctx.rng.integers(NVARS, size=shape)
    cells = np.empty(shape, dtype=object)
    for pos in np.ndindex(*shape):
        cells[pos] = ctx.variables[picked[pos]]
    return MVar(cells), ctx.values[picked]


def make_ndarray(ctx, shape):
    value = ctx.rng.integers(-4, 5, size=shape) / 2.0
    return value.copy(), value


def make_list(ctx, shape):
    value = ctx.rng.integers(-4, 5, size=shape) / 2.0
    return value.tolist(), value


def make_var(ctx, shape):
    i = int(ctx.rng.integers(NVARS))
    return ctx.variables[i], ctx.values[i]


def make_linexpr(ctx, shape):
    i, j = ctx.rng.integers(NVARS, size=2)
    a, b, c = ctx.rng.integers(-3, 4, size=3) / 2.0
    le = LinExpr([a, b], [ctx.variables[i], ctx.variables[j]]) + c
    return le, a * ctx.values[i] + b * ctx.values[j] + c


def make_quadexpr(ctx, shape):
    i, j = ctx.rng.integers(NVARS, size=2)
    le, value = make_linexpr(ctx, shape)
    a = float(ctx.rng.integers(-3, 4)) / 2.0
    return a * ctx.variables[i] * ctx.variables[j] + le, a * ctx.values[i] * ctx.values[j] + value


def make_mlinexpr(form):
    """A linear expression over three random variables with random
    constants; compact where the shape allows it and `form` asks for it."""
    def make(ctx, shape):
        n = int(np.prod(shape))
        compact = form == "compact" and MLinExpr._allows_compact(shape)
        if n == 0:
            e = MLinExpr.zeros(shape) if compact else MLinExpr._zeros_full(shape)
            return e, np.zeros(shape)
        picked = ctx.rng.integers(NVARS, size=3)
        x = MVar(np.array([ctx.variables[i] for i in picked], dtype=object))
        A = ctx.rng.integers(-3, 4, size=(n, 3)) / 2.0
        b = ctx.rng.integers(-4, 5, size=n) / 2.0
        e = MLinExpr._from_compact_affine_expr(A=A, x_right=x, b=b)
        if compact:
            e._const = e._const.reshape(shape)
        else:
            e = MLinExpr(e._to_full()._learr.reshape(shape))
        return e, (A @ ctx.values[picked] + b).reshape(shape)
    return make


def make_mnlexpr(ctx, shape):
    """Cells (plus v c) over random variables v and constants c."""
    picked = ctx.rng.integers(NVARS, size=shape)
    constants = ctx.rng.integers(-4, 5, size=shape) / 2.0
    cells = np.empty(shape, dtype=object)
    for pos in np.ndindex(*shape):
        tree = _ExprTree._from_plus(_ExprTree._from_var(ctx.variables[picked[pos]]),
                                    _ExprTree._from_constant(float(constants[pos])))
        cells[pos] = tx.NLExpr(tree)
    return MNLExpr(cells), ctx.values[picked] + constants


def make_number(convert):
    def make(ctx, shape):
        value = float(ctx.rng.integers(-4, 5)) / 2.0
        value = convert(value)
        return value, value
    return make


@dataclass
class Operand:
    make: Callable
    operators: frozenset  # the operators this kind takes part in
    modelling: bool = True  # False: a constant; every case has a modelling operand


ARITHMETIC = frozenset({"add", "sub", "mul", "truediv", "square", "neg", "pos"})
COMPARISONS = frozenset({"le", "ge", "eq"})
EVERYTHING = ARITHMETIC | COMPARISONS | {"getitem", "matmul"}

OPERANDS = {
    "mvar": Operand(make_mvar, EVERYTHING),
    "var": Operand(make_var, ARITHMETIC | COMPARISONS),
    "linexpr": Operand(make_linexpr, ARITHMETIC | COMPARISONS),
    "quadexpr": Operand(make_quadexpr, ARITHMETIC | COMPARISONS),
    "mlinexpr-compact": Operand(make_mlinexpr("compact"), ARITHMETIC | COMPARISONS | {"matmul"}),
    "mlinexpr-full": Operand(make_mlinexpr("full"), ARITHMETIC | COMPARISONS | {"matmul"}),
    "mnlexpr": Operand(make_mnlexpr, EVERYTHING),
    "ndarray": Operand(make_ndarray, EVERYTHING, modelling=False),
    "list": Operand(make_list, EVERYTHING, modelling=False),
    "float": Operand(make_number(float), EVERYTHING, modelling=False),
    "int": Operand(make_number(lambda v: int(v * 2)), EVERYTHING, modelling=False),
    "numpy-float": Operand(make_number(np.float64), EVERYTHING, modelling=False),
}

# ---- operators --------------------------------------------------------------------


@dataclass
class Constraint:
    """A constraint description on the solution: `diff` <= 0 (sense "<") or
    `diff` == 0 (sense "=") cell by cell."""
    sense: str
    diff: np.ndarray


def le_reference(a, b):
    return Constraint(TNX.LESS_EQUAL, np.subtract(a, b))


def ge_reference(a, b):
    return Constraint(TNX.LESS_EQUAL, np.subtract(b, a))


def eq_reference(a, b):
    return Constraint(TNX.EQUAL, np.subtract(a, b))


@dataclass
class Operator:
    apply: Callable
    reference: Callable
    arity: int = 2
    # Descriptions may hold operands whose shapes do not fit together;
    # the model refuses them when it adds the constraint.
    lazy_shapes: bool = False
    # Whether a result means that both operands declined the operator.
    declined: Callable = lambda result: False
    # Whether the operator may change how an expression operand is held
    # (compact or full), never its value: matrix products convert in place.
    changes_forms: bool = False


def numpy_eq(a, b):
    """a == b. Where NumPy cannot compare element-wise (a constraint has no
    truth value), releases before 1.25 answer False with a DeprecationWarning
    announcing the error that later ones raise: that error it is here."""
    with warnings.catch_warnings():
        warnings.filterwarnings("error", "elementwise comparison failed", DeprecationWarning)
        return a == b


def identity_fallback(result):
    """== of two operands that both decline is Python's identity test."""
    return isinstance(result, bool)


OPERATORS = {
    "add": Operator(operator.add, np.add),
    "sub": Operator(operator.sub, np.subtract),
    "mul": Operator(operator.mul, np.multiply),
    "truediv": Operator(operator.truediv, np.true_divide),
    "square": Operator(lambda a: a ** 2, np.square, arity=1),
    "neg": Operator(operator.neg, np.negative, arity=1),
    "pos": Operator(operator.pos, np.positive, arity=1),
    "le": Operator(operator.le, le_reference, lazy_shapes=True),
    "ge": Operator(operator.ge, ge_reference, lazy_shapes=True),
    "eq": Operator(numpy_eq, eq_reference, lazy_shapes=True, declined=identity_fallback),
    "getitem": Operator(lambda a, index: a[index], lambda a, index: np.asarray(a)[index]),
    "matmul": Operator(operator.matmul, np.matmul, changes_forms=True),
}

INDICES = [0, -1, 1, 5, slice(None), slice(1, None), slice(None, None, -1), Ellipsis, None,
           (0, 0), (slice(None), 0), (Ellipsis, -1), (0, None), [0, 0], [1, -1],
           np.array([True, False, True]), np.array(0), (0, 0, 0, 0), "a", 1.5]

# ---- evaluation and snapshots -----------------------------------------------------


def evaluate_tempconstr(c):
    lhs, rhs = evaluate(c._lhs), evaluate(c._rhs)
    if c._sense == TNX.GREATER_EQUAL:
        return Constraint(TNX.LESS_EQUAL, np.subtract(rhs, lhs))
    return Constraint(c._sense, np.subtract(lhs, rhs))


def evaluate_cells(arr):
    if arr.dtype != object:
        return arr.astype(float)
    cells = [evaluate(cell) for cell in arr.flat]
    if cells and all(isinstance(c, Constraint) for c in cells):
        senses = {c.sense for c in cells}
        assert len(senses) == 1, f"cells of one comparison with senses {senses}"
        diffs = np.array([c.diff for c in cells], dtype=float)
        return Constraint(senses.pop(), diffs.reshape(arr.shape))
    return np.array(cells, dtype=float).reshape(arr.shape)


EVALUATE = {
    MVar: lambda x: x.X,
    MLinExpr: lambda e: e.getValue(),
    MQuadExpr: lambda q: q.getValue(),
    MNLExpr: nl_value,
    Var: lambda v: v.X,
    LinExpr: lambda e: e.getValue(),
    QuadExpr: lambda e: e.getValue(),
    TempConstr: evaluate_tempconstr,
    np.ndarray: evaluate_cells,
    list: lambda items: evaluate_cells(np.array(items, dtype=object)),
    float: float, int: float, np.float64: float,
}


def by_type(registry, obj, what):
    """registry[the nearest class of obj](obj)."""
    for cls in type(obj).__mro__:
        if cls in registry:
            return registry[cls](obj)
    raise AssertionError(f"no {what} of type {type(obj).__name__}")


def evaluate(obj):
    return by_type(EVALUATE, obj, "evaluation for a result")


def linexpr_state(e):
    return (e.constant, list(e.coeffs), [id(v) for v in e.vars], id(e.cont_ref))


@dataclass(frozen=True)
class HeldAs:
    """The form an expression is held in, beside its value."""
    compact: bool


def mlinexpr_state(e):
    """The form, shape and value of an expression, term by term; operators
    may merge its parts, which changes no value."""
    terms = np.zeros((e.size, NVARS))
    if e._is_compact:
        for A, x in e._matmulparts:
            coo = A.tocoo()
            np.add.at(terms, (coo.row, x._idxarr()[coo.col]), coo.data)
        constants = np.array(e._const, dtype=float).reshape(-1)
    else:
        constants = np.array([cell.constant for cell in e._learr.flat])
        for k, cell in enumerate(e._learr.flat):
            for c, v in zip(cell.coeffs, cell.vars):
                terms[k, v._colno] += c
    return HeldAs(e._is_compact), e.shape, terms.tobytes(), constants.tobytes()


SNAPSHOT = {
    MVar: lambda x: (id(x._vararr), x._vararr.shape, [id(c) for c in x._vararr.flat],
                     sorted(vars(x))),
    MLinExpr: mlinexpr_state,
    MNLExpr: lambda f: (f.shape, [(id(c), id(c._root)) for c in f._nlearr.flat]),
    np.ndarray: lambda a: (a.dtype, a.shape, a.tobytes()),
    list: repr,
    Var: lambda v: v._colno,
    LinExpr: linexpr_state,
    QuadExpr: lambda q: (linexpr_state(q.linexpr), list(q.coeffs), [id(v) for v in q.vars1],
                         [id(v) for v in q.vars2]),
    float: repr, int: repr, np.float64: repr,
}


def snapshot(obj):
    return by_type(SNAPSHOT, obj, "snapshot for an operand")


def same_value(got, expected):
    if isinstance(expected, Constraint):
        if isinstance(got, np.ndarray) and got.size == 0:  # cells that were never compared
            return got.shape == np.shape(expected.diff)
        if not isinstance(got, Constraint) or got.sense != expected.sense:
            return False
        if got.sense == TNX.EQUAL:  # either side may come first
            return same_value(got.diff, expected.diff) or same_value(got.diff, -expected.diff)
        return same_value(got.diff, expected.diff)
    if isinstance(got, Constraint):
        return False
    got, expected = np.asarray(got, dtype=float), np.asarray(expected, dtype=float)
    if got.shape != expected.shape:
        return False
    # Past a division by zero the value depends on how each term was
    # scaled (infinite coefficients may meet as inf - inf): not compared.
    finite = np.isfinite(expected)
    return np.allclose(got[finite], expected[finite], rtol=1e-12, atol=0)


# ---- the cases ----------------------------------------------------------------------

def draw_case(rng):
    name = str(rng.choice(sorted(OPERATORS)))
    arity = OPERATORS[name].arity
    if name == "getitem":
        arity, extra = 1, (INDICES[rng.integers(len(INDICES))],)
    else:
        extra = ()
    able = sorted(kind for kind, operand in OPERANDS.items() if name in operand.operators)
    kinds = []
    while not any(OPERANDS[kind].modelling for kind in kinds):
        kinds = [str(k) for k in rng.choice(able, size=arity)]
    shapes = [SHAPES[i] for i in rng.integers(len(SHAPES), size=arity)]
    return name, list(zip(kinds, shapes)), extra


def run_case(ctx, name, operands, extra):
    op = OPERATORS[name]
    made = [OPERANDS[kind].make(ctx, shape) for kind, shape in operands]
    args = [operand for operand, _ in made]
    values = [value for _, value in made]
    before = [snapshot(a) for a in args]
    try:
        with np.errstate(all="ignore"):
            expected = op.reference(*values, *extra)
    except Exception:
        expected = None
    try:
        with np.errstate(all="ignore"):
            result = op.apply(*args, *extra)
    except Exception:
        pass  # refused: only the operands are checked
    else:
        with np.errstate(all="ignore"):
            if op.declined(result):
                pass
            elif expected is not None:
                got = evaluate(result)
                assert same_value(got, expected), f"got {got!r}, NumPy gives {expected!r}"
            else:
                assert op.lazy_shapes, f"NumPy refuses, yet the call returned {result!r}"
    after = [snapshot(a) for a in args]
    if op.changes_forms:
        before, after = ([tuple(p for p in s if not isinstance(p, HeldAs)) if type(s) is tuple
                          else s for s in states] for states in (before, after))
    assert after == before, "an operand changed"


@pytest.mark.parametrize("seed", SEEDS)
def test_operators_agree_with_numpy_or_raise(ctx, seed):
    ctx.rng = np.random.default_rng(seed)
    for case in range(CASES_PER_SEED):
        name, operands, extra = draw_case(ctx.rng)
        try:
            run_case(ctx, name, operands, extra)
        except AssertionError as e:
            raise AssertionError(f"seed {seed} case {case}: {name}{tuple(operands)} "
                                 f"{extra}: {e}") from None
