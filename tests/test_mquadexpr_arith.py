"""MQuadExpr arithmetic: sums, differences, scalings, quotients, signs and
comparisons of both forms with every operand kind, checked against NumPy on
the values of a set solution; the hand-overs to MNLExpr, tree by tree."""

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy._arrayexpr as ax
from arith_world import assert_nonlinear, watch_handovers
from tarnexpy._arrayexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from tarnexpy._errkinds import TarnexError
from tarnexpy._nucleus import NLExpr, TempConstr, _ExprTree
from tarnexpy._tnx import TNX

NVARS = 8


@pytest.fixture
def world(model):
    """Operands over NVARS variables with a random solution: make(kind, shape)
    gives (operand, its value)."""
    xs = [model.addVar(name=f"v{i}") for i in range(NVARS)]
    model.update()
    rng = np.random.default_rng(11)
    values = rng.standard_normal(NVARS)
    model._setsolution("X", values.tolist())

    def mvar(shape):
        picked = rng.integers(NVARS, size=shape)
        cells = np.empty(picked.shape, dtype=object)
        for pos in np.ndindex(*picked.shape):
            cells[pos] = xs[picked[pos]]
        return MVar(cells)

    def quadratic(shape, compact):
        x, y = mvar(shape), mvar(shape)
        q = MQuadExpr._from_mvar_times_mvar(x, y, force_full=not compact)
        q *= 1.5
        q += 2.0 * mvar(shape) + 0.5
        if compact and q.size:
            q += MQuadExpr._from_mvar_times_mvar(mvar(shape), mvar(shape))  # two parts
        assert q._is_compact is compact
        return q

    def make(kind, shape=()):
        made = {
            "compact": lambda: quadratic(shape, True),
            "full": lambda: quadratic(shape, False),
            "number": lambda: 2.5,
            "int": lambda: 3,
            "ndarray": lambda: rng.integers(-3, 4, size=shape) / 2.0,
            "sparse": lambda: sp.csr_matrix(rng.integers(-3, 4, size=shape) / 2.0),
            "var": lambda: xs[int(rng.integers(NVARS))],
            "linexpr": lambda: 2.0 * xs[0] - xs[1] + 1.0,
            "quadexpr": lambda: 3.0 * xs[2] * xs[3] + xs[4] - 0.5,
            "mvar": lambda: mvar(shape),
            "mlinexpr": lambda: mvar(shape) * 2.0 - 1.0,
            "mlinexpr-full": lambda: MLinExpr._from_mvar(mvar(shape), True) + 1.0,
            "mquadexpr": lambda: quadratic(shape, MQuadExpr._allows_compact(shape)),
            "mquadexpr-full": lambda: quadratic(shape, False),
        }[kind]()
        return made, value_of(made)

    return make


def value_of(obj):
    if isinstance(obj, (MLinExpr, MQuadExpr)):
        return obj.getValue()
    if isinstance(obj, MVar):
        return obj.X
    if sp.issparse(obj):
        return obj.toarray()
    if hasattr(obj, "getValue"):
        return obj.getValue()
    if hasattr(obj, "X"):
        return obj.X
    return np.asarray(obj, dtype=float)


@pytest.fixture
def nonlinear(monkeypatch):
    """The hand-overs of quadratic arrays through MNLExpr._from_mquadexpr."""
    return watch_handovers(monkeypatch, "_from_mquadexpr")


SELVES = [("compact", ()), ("compact", (1, 1)), ("full", (3,)), ("full", (2, 3))]
OTHERS = [("number", ()), ("int", ()), ("ndarray", "same"), ("ndarray", (1,)),
          ("sparse", "2d"), ("var", ()), ("linexpr", ()), ("quadexpr", ()), ("mvar", "same"),
          ("mlinexpr", "same"), ("mlinexpr-full", "same"), ("mquadexpr", "same"),
          ("mquadexpr-full", "same"), ("mquadexpr", ())]


def other_shape(layout, shape):
    if layout == "same":
        return shape
    if layout == "2d":
        return shape if len(shape) == 2 else (1, 1)
    return layout


def ids(cases):
    return ["-".join(map(str, c)) for c in cases]


@pytest.mark.parametrize("form, shape", SELVES, ids=ids(SELVES))
@pytest.mark.parametrize("kind, layout", OTHERS, ids=ids(OTHERS))
def test_sums_and_differences_against_numpy(world, form, shape, kind, layout):
    q, qv = world(form, shape)
    other, ov = world(kind, other_shape(layout, shape))
    results = [(q + other, qv + ov), (other + q, ov + qv)]
    if kind != "sparse":  # q - S is left to SciPy (below)
        results += [(q - other, qv - ov), (other - q, ov - qv)]
    for got, expected in results:
        assert type(got) is MQuadExpr and got.shape == np.shape(expected)
        assert np.allclose(got.getValue(), expected)
    assert np.allclose(q.getValue(), qv)


@pytest.mark.parametrize("form, shape", SELVES, ids=ids(SELVES))
@pytest.mark.parametrize("kind, layout", OTHERS, ids=ids(OTHERS))
def test_in_place_sums_and_differences_keep_the_object(world, form, shape, kind, layout):
    q, qv = world(form, shape)
    other, ov = world(kind, other_shape(layout, shape))
    if np.broadcast_shapes(np.shape(qv), np.shape(ov)) != np.shape(qv) or kind == "sparse":
        return  # would enlarge q, or left to SciPy
    target = q
    target -= other
    # Every kind but an MVar is subtracted in place, an MVar too: -1.0 * x
    # is a linear array.
    assert target is q and np.allclose(q.getValue(), qv - ov)
    target += other
    assert (target is q) is (kind != "mvar")
    assert np.allclose(target.getValue(), qv)


def test_unary_signs(world):
    for form, shape in SELVES:
        q, qv = world(form, shape)
        neg, pos = -q, +q
        assert neg is not q and pos is not q and pos._is_compact is q._is_compact
        assert np.allclose(neg.getValue(), -qv) and np.allclose(pos.getValue(), qv)
        pos += 1.0
        assert np.allclose(q.getValue(), qv)


MULTIPLIERS = [("number", ()), ("int", ()), ("ndarray", "same"), ("ndarray", (1,)),
               ("ndarray", (4, 1, 1)), ("sparse", "2d")]


@pytest.mark.parametrize("form, shape", SELVES, ids=ids(SELVES))
@pytest.mark.parametrize("kind, layout", MULTIPLIERS, ids=ids(MULTIPLIERS))
def test_products_and_quotients_against_numpy(world, form, shape, kind, layout):
    q, qv = world(form, shape)
    other, ov = world(kind, other_shape(layout, shape))
    if kind in ("number", "int"):
        other = ov = 1.0 + abs(ov)
    else:
        ov = np.where(ov == 0, 0.5, ov)
        other = sp.csr_matrix(ov) if kind == "sparse" else ov
    for got, expected in ((q * other, qv * ov), (other * q, ov * qv), (q / other, qv / ov)):
        assert type(got) is MQuadExpr and got.shape == np.shape(expected)
        assert np.allclose(got.getValue(), expected)
    assert np.allclose(q.getValue(), qv)
    if np.broadcast_shapes(np.shape(qv), np.shape(ov)) == np.shape(qv):
        target = q
        target *= other
        assert target is q and np.allclose(q.getValue(), qv * ov)
        target /= other
        assert target is q and np.allclose(q.getValue(), qv)


def test_scalar_products_keep_the_form(world):
    q, qv = world("compact", (1,))
    for got in (q * 2, 2 * q, q / 0.5):
        assert got._is_compact and len(got._quadparts) == 1
    assert q._is_compact and np.allclose(q.getValue(), qv)
    got = q * np.array([2.0, 3.0])
    assert not got._is_compact and not q._is_compact
    assert np.allclose(got.getValue(), qv * [2.0, 3.0])


def test_division_by_zero(world):
    for form, shape in SELVES:
        q, qv = world(form, shape)
        for op in (lambda: q / 0, lambda: q.__itruediv__(0.0)):
            with pytest.raises(ZeroDivisionError, match="float division by zero"):
                op()
        assert np.allclose(q.getValue(), qv)


def test_compact_scaling_converts_the_factor_first(world):
    class NoFloat:
        def __float__(self):
            raise TypeError("no float")

    q, qv = world("compact", ())
    for kernel in (q._imul_compact_scalar, q._imul_full_scalar):
        with pytest.raises(TypeError, match="no float"):
            kernel(NoFloat())
        assert np.allclose(q.getValue(), qv)


def test_multiplier_shapes_that_enlarge_are_refused_in_place(world):
    q, qv = world("full", (2, 3))
    with pytest.raises(ValueError):
        q *= np.ones((4, 3))
    assert np.allclose(q.getValue(), qv)


EXPRESSIONS = ["var", "linexpr", "quadexpr", "mvar", "mlinexpr", "mquadexpr"]


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("kind", EXPRESSIONS)
def test_products_with_expressions_are_handed_over(world, nonlinear, form, kind):
    q, _ = world(form, (1,) if form == "compact" else (3,))
    other, _ = world(kind, q.shape)
    # An MVar or MLinExpr on the right is handed over as a linear array first.
    assert_nonlinear(q * other, "multiply", nonlinear[-1].made, other)
    assert nonlinear[-1].source is q
    assert_nonlinear(q.__rmul__(other), "multiply", other, nonlinear[-1].made)
    assert_nonlinear(q / other, "divide", nonlinear[-1].made, other)
    target = q
    target *= other
    assert_nonlinear(target, "multiply", nonlinear[-1].made, other)
    assert q._is_compact is (form == "compact")


def test_quotients_by_self_and_powers_are_handed_over(world, nonlinear):
    q, _ = world("full", (3,))
    nle = NLExpr(_ExprTree._from_var(q._qearr[0].vars1[0]))
    for exponent in (1, 0.5):
        assert_nonlinear(q ** exponent, "pow", nonlinear[-1].made, exponent)
    for exponent in (2, 2.0, np.array([2.0])):
        squared = q ** exponent
        trees = [cell._root for cell in nonlinear[-1].made._nlearr.flat]
        assert type(squared) is MNLExpr and squared.shape == q.shape
        assert [(c._root.op, c._root.children) for c in squared._nlearr.flat] == [
            ("square", (t,)) for t in trees]
    assert_nonlinear(2 ** q, "pow", 2, nonlinear[-1].made)
    assert_nonlinear(1.0 / q, "divide", 1.0, nonlinear[-1].made)
    A = np.ones(3)
    assert_nonlinear(q.__rtruediv__(sp.csr_matrix(A)), "divide", A.reshape(1, 3),
                     nonlinear[-1].made)
    assert_nonlinear(q + nle, "plus", nonlinear[-1].made, nle)
    assert_nonlinear(q.__radd__(nle), "plus", nle, nonlinear[-1].made)
    assert_nonlinear(q - nle, "minus", nonlinear[-1].made, nle)
    assert_nonlinear(q.__rsub__(nle), "minus", nle, nonlinear[-1].made)
    for base in (sp.csr_matrix(A), MVar(np.array(q._qearr[0].vars1, dtype=object))):
        assert q.__rpow__(base) is NotImplemented
    with pytest.raises(TypeError):
        pow(q, 2, 5)


@pytest.mark.parametrize("op", ["__mul__", "__imul__", "__truediv__", "__itruediv__",
                                "__add__", "__iadd__", "__sub__", "__rtruediv__", "__rpow__"])
def test_unknown_operands_are_declined(world, op):
    q, _ = world("compact", ())
    for other in ("text", [1.0], None):
        assert getattr(q, op)(other) is NotImplemented
    assert q._is_compact


def test_difference_with_a_sparse_matrix_is_left_to_scipy(world):
    q, qv = world("full", (2, 3))
    S = sp.csr_matrix(np.ones((2, 3)))
    assert q.__sub__(S) is NotImplemented
    assert np.allclose((q + S).getValue(), qv + 1.0)


def test_switch_off_converts_in_the_operators(world, set_keep_compact):
    q, qv = world("compact", (1,))
    set_keep_compact(MQuadExpr, 0)
    got = q + 1.0
    assert not q._is_compact and not got._is_compact
    assert np.allclose(got.getValue(), qv + 1.0)


# ---- faults: operands without elements, shared cells ----------------------------------------

@pytest.mark.parametrize("form, shape, other, result", [
    ("compact", (1,), np.ones(0), (0,)),
    ("compact", (1,), np.ones((2, 0)), (2, 0)),
    ("compact", (), np.ones((0, 1)), (0, 1)),
    ("full", (3,), np.ones((0, 3)), (0, 3)),
])
def test_operations_with_empty_operands_give_empty_results(world, form, shape, other, result):
    q, _ = world(form, shape)
    for got in (q + other, q * other, q - other):
        assert type(got) is MQuadExpr and got.shape == result
        if got._is_compact:
            assert got._quadparts == []
        else:
            assert got._qearr.shape == result
        assert got.getValue().shape == result


def test_empty_compact_expressions_take_parts_without_failing(world):
    q = MQuadExpr.zeros((0,))
    other, _ = world("compact", (1,))
    q += other
    assert q.shape == (0,) and q._quadparts == []
    q = MQuadExpr.zeros((1, 0))
    q += MQuadExpr._zeros_full((1, 0))
    q *= np.ones((1, 0))
    assert q.size == 0


@pytest.mark.parametrize("index", [0, slice(None, None, -1), slice(1, 2), Ellipsis])
def test_in_place_sum_with_shared_cells_reads_the_operand_first(world, index):
    q, qv = world("full", (3,))
    q += q[index]
    assert np.allclose(q.getValue(), qv + qv[index])


def test_in_place_sum_of_self_doubles(world):
    for form, shape in SELVES:
        q, qv = world(form, shape)
        q += q
        assert np.allclose(q.getValue(), 2 * qv)


# ---- comparisons --------------------------------------------------------------------------------

def test_comparisons_describe_constraints(world):
    q, _ = world("compact", ())
    A = np.ones(3)
    cases = [(q <= 5.0, TNX.LESS_EQUAL, 5.0), (q >= 1, TNX.GREATER_EQUAL, 1),
             (q == q, TNX.EQUAL, q), (5.0 <= q, TNX.GREATER_EQUAL, 5.0)]
    for tc, sense, rhs in cases:
        assert type(tc) is TempConstr and tc._lhs is q and tc._sense == sense and tc._rhs is rhs
    tc = A <= q
    assert tc._lhs is q and tc._sense == TNX.GREATER_EQUAL and tc._rhs is A
    assert q._is_compact
    for other in (1.0, q, A):
        with pytest.raises(TarnexError, match="Inequality constraints not supported"):
            q != other
    with pytest.raises(TarnexError):
        A != q
    with pytest.raises(TypeError):
        hash(q)
    with pytest.raises(TypeError):
        q < 1.0
