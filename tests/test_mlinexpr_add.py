"""MLinExpr: addition and subtraction with every operand kind in both forms,
unary minus and plus, the comparisons that build constraint descriptions,
and in-place addition and subtraction (identity kept, shape never grown)."""

import numpy as np
import pytest
import scipy.sparse as sp

from arith_world import (World, assert_nonlinear, dense_terms, nonlinear,  # noqa: F401
                         value_of)
from leakcheck import assert_no_leaks
from tarnexpy import TNX, TarnexError
from tarnexpy._arrayexpr import MLinExpr, MQuadExpr, MVar
from tarnexpy._nucleus import LinExpr, NLExpr, TempConstr, _ExprTree


@pytest.fixture(scope="module")
def world():
    w = World()
    yield w
    w.dispose()


def check(result, kind, form, shape, value):
    assert type(result) is kind
    if kind is MLinExpr:
        assert result._is_compact is (form == "compact")
    assert result.shape == shape
    assert np.allclose(value_of(result), value, rtol=1e-12, atol=1e-12)


# ---- e + other and other + e ---------------------------------------------------------

# self (form, shape), other (kind, shape), result form and shape
ADD_CASES = [
    ("compact", (3,), "compact", (3,), "compact", (3,)),
    ("compact", (3,), "compact2", (1,), "compact", (3,)),
    ("compact", (1, 3), "compact", (3,), "compact", (1, 3)),
    ("compact", (3,), "compact", (3, 1), "full", (3, 3)),
    ("compact", (3,), "full", (3,), "full", (3,)),
    ("compact", (1,), "full", (2, 3), "full", (2, 3)),
    ("compact", (3,), "mvar", (3,), "compact", (3,)),
    ("compact", (3,), "mvar", (2, 3), "full", (2, 3)),
    ("compact", (), "mvar", (4, 1), "compact", (4, 1)),
    ("compact", (3,), "ndarray", (3,), "compact", (3,)),
    ("compact", (3,), "intarray", (1, 3), "compact", (1, 3)),
    ("compact", (2,), "ndarray", (2, 2, 2), "full", (2, 2, 2)),
    ("compact", (1, 3), "sparse", (1, 3), "compact", (1, 3)),
    ("compact", (3,), "sparse", (2, 3), "full", (2, 3)),
    ("compact", (3,), "var", (), "compact", (3,)),
    ("compact", (1, 3), "linexpr", (), "compact", (1, 3)),
    ("compact", (3,), "number", (), "compact", (3,)),
    ("compact", (), "int", (), "compact", ()),
    ("compact", (3,), "npfloat", (), "compact", (3,)),
    ("full", (2, 3), "full", (3,), "full", (2, 3)),
    ("full", (2, 1), "compact", (3,), "full", (2, 3)),
    ("full", (2, 3), "mvar", (3,), "full", (2, 3)),
    ("full", (2, 3), "intarray", (2, 3), "full", (2, 3)),
    ("full", (1, 3), "sparse", (1, 3), "full", (1, 3)),
    ("full", (2, 3), "var", (), "full", (2, 3)),
    ("full", (2, 3), "linexpr", (), "full", (2, 3)),
    ("full", (2, 3), "number", (), "full", (2, 3)),
    ("full", (), "full", (), "full", ()),
]
ADD_IDS = [f"{f}{s}+{k}{t}" for f, s, k, t, *_ in ADD_CASES]


@pytest.mark.parametrize("form, shape, kind, other_shape, result_form, result_shape",
                         ADD_CASES, ids=ADD_IDS)
def test_sum_agrees_with_numpy_and_leaves_operands(world, form, shape, kind, other_shape,
                                                   result_form, result_shape):
    e, value = world.make(form, shape)
    other, other_value = world.make(kind, other_shape)
    before = dense_terms(e)
    result = e + other
    check(result, MLinExpr, result_form, result_shape, value + other_value)
    assert result is not e and result is not other
    assert dense_terms(e) == before
    if isinstance(other, MLinExpr):
        assert other._is_compact is (kind != "full")
    # Reflected: numbers, arrays, scalar expressions and variables on the left.
    if kind not in ("compact", "compact2", "full"):
        check(other + e, MLinExpr, result_form, result_shape, other_value + value)


def negatable(cases):
    """The cases whose operand -1.0 * other negates (e - S is declined, below)."""
    return [pytest.param(*case, id=f"{case[0]}{case[1]}-{case[2]}{case[3]}")
            for case in cases if case[2] != "sparse"]


@pytest.mark.parametrize("form, shape, kind, other_shape, result_form, result_shape",
                         negatable(ADD_CASES))
def test_difference_agrees_with_numpy(world, form, shape, kind, other_shape, result_form,
                                      result_shape):
    e, value = world.make(form, shape)
    other, other_value = world.make(kind, other_shape)
    check(e - other, MLinExpr, result_form, result_shape, value - other_value)
    if kind not in ("compact", "compact2", "full", "mvar"):
        result = other - e
        assert type(result) is MLinExpr and result.shape == result_shape
        assert np.allclose(value_of(result), other_value - value)


def test_compact_sum_has_one_part_over_both_variable_vectors(world):
    e1, _ = world.compact((3,), parts=2)
    e2, _ = world.compact((1,), parts=2)
    columns = sum(A.shape[1] for A, _ in e1._matmulparts + e2._matmulparts)
    s = e1 + e2
    (A, x), = s._matmulparts
    assert A.shape == (3, columns) and x.shape == (columns,)
    assert len(e1._matmulparts) == len(e2._matmulparts) == 1  # merged, same value
    assert np.array_equal(s._const, e1._const + e2._const)


def test_compact_sum_of_constants_only_has_no_part(world):
    s = MLinExpr.zeros(3) + np.arange(3.0)
    assert s._is_compact and s._matmulparts == [] and np.array_equal(s._const, [0.0, 1.0, 2.0])


def test_compact_plus_itself_doubles_with_every_variable_twice(world):
    e, value = world.compact((3,))
    s = e + e
    (A, x), = s._matmulparts
    assert x.shape == (6,) and np.allclose(s.getValue(), 2 * value)


def test_compact_plus_number_adds_to_a_copy_of_the_constants(world):
    e, _ = world.compact((3,))
    const = e._const.copy()
    s = e + 2
    assert s._is_compact and np.array_equal(s._const, const + 2.0)
    assert np.array_equal(e._const, const) and s._const is not e._const


def test_full_plus_number_copies_every_cell(world):
    e, _ = world.full((3,))
    s = e + 2
    for old, new in zip(e._learr.flat, s._learr.flat):
        assert new is not old and new.constant == old.constant + 2.0
        assert new.coeffs == old.coeffs and new.coeffs is not old.coeffs


def test_sum_of_full_expressions_adds_a_deferring_cell_by_its_value(world):
    e, value = world.full((2,))
    inner, inner_value = world.linexpr()
    deferring = LinExpr()
    deferring.cont_ref = inner
    f = MLinExpr(np.array([deferring, LinExpr(1.0)], dtype=object))
    assert np.allclose((e + f).getValue(), value + [inner_value, 1.0])


@pytest.mark.parametrize("form", ["compact", "full"])
def test_unary_minus_and_plus_give_new_expressions(world, form):
    e, value = world.make(form, (3,))
    before = dense_terms(e)
    neg, pos = -e, +e
    check(neg, MLinExpr, form, (3,), -value)
    check(pos, MLinExpr, form, (3,), value)
    pos += 1.0
    assert dense_terms(e) == before


def test_sparse_difference_is_declined_on_the_left_and_taken_on_the_right(world):
    e, value = world.compact((1, 3))
    S = sp.csr_matrix(np.array([[1.0, 0.0, 2.0]]))
    assert e.__sub__(S) is NotImplemented
    result = e.__rsub__(S)
    assert result._is_compact and np.allclose(result.getValue(), S.toarray() - value)


@pytest.mark.parametrize("other", ["text", None, [1.0, 2.0, 3.0], object()],
                         ids=["str", "None", "list", "object"])
@pytest.mark.parametrize("form", ["compact", "full"])
def test_unknown_operands_are_declined(world, form, other):
    e, _ = world.make(form, (3,))
    assert e.__add__(other) is NotImplemented
    assert e.__sub__(other) is NotImplemented
    with pytest.raises(TypeError):
        e + other
    with pytest.raises(TypeError):
        other - e
    assert e._is_compact is (form == "compact")


def test_declining_with_the_switch_off_leaves_a_compact_self_full(world, set_keep_compact):
    e, value = world.compact((3,))
    set_keep_compact(MLinExpr, 0)
    with pytest.raises(TypeError):
        e + "text"
    assert not e._is_compact and np.allclose(e.getValue(), value)


def test_switch_off_sums_in_full_form(world, set_keep_compact):
    e, value = world.compact((3,))
    set_keep_compact(MLinExpr, 0)
    s = e + 1.0
    check(s, MLinExpr, "full", (3,), value + 1.0)


@pytest.mark.parametrize("form", ["compact", "full"])
def test_shapes_that_do_not_broadcast_are_refused(world, form):
    e, _ = world.make(form, (3,))
    for other in (np.ones(4), world.full((2,))[0], world.compact((4,))[0]):
        with pytest.raises(ValueError):
            e + other


# ---- faults ------------------------------------------------------------------------------


@pytest.mark.parametrize("shape, empty_shape", [((1,), (0,)), ((3,), (0, 3)), ((1, 3), (0, 1))])
def test_compact_sum_without_elements_is_empty_and_compact(world, shape, empty_shape):
    # Every operand broadcasts to an empty shape, whatever its own size.
    e, _ = world.compact(shape)
    for s in (MLinExpr.zeros(empty_shape) + e, e + MLinExpr.zeros(empty_shape),
              e + np.zeros(empty_shape)):
        assert s._is_compact and s._matmulparts == []
        assert s.shape == np.broadcast_shapes(shape, empty_shape)


@pytest.mark.parametrize("array", [np.array([1 + 2j, 0, 0]), np.array(["1", "2", "3"])],
                         ids=["complex", "text"])
def test_compact_plus_complex_or_text_array_is_refused(world, array):
    e, _ = world.compact((3,))
    before = dense_terms(e)
    with pytest.raises(TypeError):
        e + array
    with pytest.raises(TypeError):
        e += array
    assert dense_terms(e) == before


def test_compact_plus_object_array_converts_numbers_and_refuses_variables(world):
    e, value = world.compact((2,))
    s = e + np.array([1, 2.5], dtype=object)
    assert s._is_compact and np.allclose(s.getValue(), value + [1, 2.5])
    with pytest.raises(TypeError):
        e + np.array(world.vars[:2], dtype=object)
    f, fvalue = world.full((2,))
    s = f + np.array(world.vars[:2], dtype=object)
    assert np.allclose(s.getValue(), fvalue + world.values[:2])


# ---- quadratic and nonlinear hand-overs -------------------------------------------------


@pytest.mark.parametrize("form", ["compact", "full"])
def test_plus_quadexpr_gives_a_quadratic_array(world, form):
    e, value = world.make(form, (3,))
    qe, qvalue = world.quadexpr()
    for result, expected in ((e + qe, value + qvalue), (qe + e, qvalue + value),
                             (e - qe, value - qvalue), (qe - e, qvalue - value)):
        assert type(result) is MQuadExpr and result.shape == (3,)
        assert np.allclose(result.getValue(), expected)
    target = e
    target += qe
    assert type(target) is MQuadExpr and np.allclose(target.getValue(), value + qvalue)
    assert e._is_compact is (form == "compact") and np.allclose(e.getValue(), value)


def test_mquadexpr_operand_is_left_to_its_reflected_sum(world):
    e, value = world.compact((3,))
    f, fvalue = world.full((3,))
    q = MQuadExpr._from_mlinexpr(f)
    assert e.__add__(q) is NotImplemented and e.__iadd__(q) is NotImplemented
    for result, expected in ((e + q, value + fvalue), (e - q, value - fvalue)):
        assert type(result) is MQuadExpr and np.allclose(result.getValue(), expected)


@pytest.mark.parametrize("form", ["compact", "full"])
def test_nlexpr_operands_are_handed_over_without_changing_self(world, nonlinear, form):
    e, value = world.make(form, (3,))
    nle = NLExpr(_ExprTree._from_var(world.vars[0]))
    assert_nonlinear(e + nle, "plus", nonlinear[-1].made, nle)
    assert_nonlinear(e.__radd__(nle), "plus", nle, nonlinear[-1].made)
    assert_nonlinear(e - nle, "minus", nonlinear[-1].made, nle)
    assert_nonlinear(e.__rsub__(nle), "minus", nle, nonlinear[-1].made)
    assert len(nonlinear) == 4 and all(handed.source is e for handed in nonlinear)
    assert e._is_compact is (form == "compact") and np.allclose(e.getValue(), value)


# ---- comparisons -------------------------------------------------------------------------


@pytest.mark.parametrize("op, sense", [("__le__", "LESS_EQUAL"), ("__ge__", "GREATER_EQUAL"),
                                       ("__eq__", "EQUAL")])
@pytest.mark.parametrize("rhs_kind", ["number", "ndarray", "sparse", "compact", "none"])
def test_comparisons_build_descriptions_of_the_expression_itself(world, op, sense, rhs_kind):
    e, _ = world.compact((1, 3))
    rhs = None if rhs_kind == "none" else world.make(rhs_kind, (1, 3))[0]
    c = getattr(e, op)(rhs)
    assert type(c) is TempConstr
    assert c._lhs is e and c._sense == getattr(TNX, sense) and c._rhs is rhs
    assert e._is_compact


def test_reflected_comparisons_swap_the_sense(world):
    e, _ = world.compact((3,))
    b = np.arange(3.0)
    c = 5 <= e
    assert c._lhs is e and c._sense == TNX.GREATER_EQUAL and c._rhs == 5
    c = b == e
    assert c._lhs is e and c._sense == TNX.EQUAL and c._rhs is b
    c = b >= e
    assert c._lhs is e and c._sense == TNX.LESS_EQUAL
    assert type(e == e) is TempConstr


def test_inequality_is_refused(world):
    e, _ = world.full((2,))
    for attempt in (lambda: e != 0, lambda: 0 != e, lambda: e != e):
        with pytest.raises(TarnexError) as info:
            attempt()
        assert info.value.args == (0, "Inequality constraints not supported")
    with pytest.raises(TypeError):
        hash(e)


# ---- in-place addition ------------------------------------------------------------------

# self (form, shape), other (kind, shape), form of self afterwards
IADD_CASES = [
    ("compact", (3,), "var", (), "compact"),
    ("compact", (3,), "linexpr", (), "compact"),
    ("compact", (3,), "mvar", (3,), "compact"),
    ("compact", (1, 3), "mvar", (1, 3), "compact"),
    ("compact", (3,), "compact2", (3,), "compact"),
    ("compact", (3,), "compact", (), "compact"),
    ("compact", (3,), "full", (3,), "full"),
    ("compact", (3,), "ndarray", (3,), "compact"),
    ("compact", (1, 3), "sparse", (1, 3), "compact"),
    ("compact", (3,), "number", (), "compact"),
    ("compact", (3,), "int", (), "compact"),
    ("full", (2, 3), "full", (3,), "full"),
    ("full", (2, 3), "full", (2, 1), "full"),
    ("full", (2, 3), "compact", (1, 3), "full"),
    ("full", (2, 3), "mvar", (2, 3), "full"),
    ("full", (2, 3), "linexpr", (), "full"),
    ("full", (2, 3), "var", (), "full"),
    ("full", (3,), "intarray", (3,), "full"),
    ("full", (2, 3), "sparse", (1, 3), "full"),
    ("full", (2, 3), "number", (), "full"),
]


@pytest.mark.parametrize("form, shape, kind, other_shape, after", IADD_CASES,
                         ids=[f"{f}{s}+={k}{t}" for f, s, k, t, _ in IADD_CASES])
def test_in_place_sum_keeps_the_object_and_its_shape(world, form, shape, kind, other_shape,
                                                     after):
    e, value = world.make(form, shape)
    other, other_value = world.make(kind, other_shape)
    cells = None if form == "compact" else list(e._learr.flat)
    target = e
    target += other
    assert target is e
    check(e, MLinExpr, after, shape, value + other_value)
    if cells is not None:
        assert all(a is b for a, b in zip(cells, e._learr.flat))  # cells changed in place

@pytest.mark.parametrize("form, shape, kind, other_shape, after",
                         [pytest.param(*case, id=f"{case[0]}{case[1]}-={case[2]}{case[3]}")
                          for case in IADD_CASES])
def test_in_place_difference_keeps_the_object(world, form, shape, kind, other_shape, after):
    e, value = world.make(form, shape)
    other, other_value = world.make(kind, other_shape)
    target = e
    target -= other
    assert target is e
    check(e, MLinExpr, after, shape, value - other_value)


def test_compact_plus_variable_appends_one_column_of_ones(world):
    e, _ = world.compact((3,))
    v, _ = world.var()
    parts, const = len(e._matmulparts), e._const.copy()
    e += v
    e += v
    assert len(e._matmulparts) == parts + 2 and np.array_equal(e._const, const)
    A, x = e._matmulparts[-1]
    assert A.toarray().tolist() == [[1.0]] * 3 and x._vararr.tolist() == [v]


def test_compact_plus_linexpr_repeats_its_coefficients_on_every_row(world):
    e = MLinExpr.zeros(3)
    u, v = world.vars[:2]
    e += 2 * u + 3 * v + 5
    (A, x), = e._matmulparts
    assert A.toarray().tolist() == [[2.0, 3.0]] * 3 and x._vararr.tolist() == [u, v]
    assert e._const.tolist() == [5.0] * 3
    e += LinExpr(4.0)
    assert len(e._matmulparts) == 1 and e._const.tolist() == [9.0] * 3
    e += LinExpr([1.0, 1.0], [u, u])
    assert e._matmulparts[-1][1]._vararr.tolist() == [u, u]


def test_compact_plus_one_element_expression_stacks_its_row(world):
    e, value = world.compact((4,))
    one, one_value = world.compact((), parts=2)
    e += one
    A, x = e._matmulparts[-1]
    assert A.shape[0] == 4 and np.allclose(e.getValue(), value + one_value)
    assert len(one._matmulparts) == 1


@pytest.mark.parametrize("form", ["compact", "full"])
def test_in_place_sum_never_grows_the_target(world, form):
    e, _ = world.make(form, (3,))
    before = dense_terms(e)
    for other in (np.ones((2, 3)), world.compact((1, 3))[0], world.full((2, 3))[0],
                  sp.csr_matrix(np.ones((1, 3)))):
        with pytest.raises(ValueError):
            e += other
        assert dense_terms(e) == before


def test_one_row_sparse_matrix_adds_into_a_row_shape(world):
    e, value = world.full((1, 3))
    e += sp.csr_matrix(np.array([[1.0, 0.0, 2.0]]))
    assert np.allclose(e.getValue(), value + [[1.0, 0.0, 2.0]])


@pytest.mark.parametrize("form", ["compact", "full"])
def test_in_place_sum_with_itself_doubles(world, form):
    e, value = world.make(form, (2, 3) if form == "full" else (3,))
    e += e
    assert np.allclose(e.getValue(), 2 * value)


def test_full_in_place_sum_refuses_complex_arrays_before_any_change(world):
    e, _ = world.full((3,))
    before = dense_terms(e)
    with pytest.raises(TypeError):
        e += np.array([1j, 0, 0])
    with pytest.raises(TypeError):
        e += np.array(world.vars[:3], dtype=object)
    assert dense_terms(e) == before


def test_full_in_place_sum_of_zero_leaves_cells_and_nan_spreads(world):
    e, value = world.full((3,))
    for zero in (0, 0.0, -0.0):
        e += zero
    assert np.allclose(e.getValue(), value)
    e += float("nan")
    assert all(np.isnan(cell.constant) for cell in e._learr.flat)


@pytest.mark.parametrize("other", [MLinExpr.zeros(0), np.zeros(0), np.ones(1), 2.0],
                         ids=["empty-expr", "empty-array", "one-array", "number"])
def test_empty_full_expression_takes_what_broadcasts(other):
    e = MLinExpr._zeros_full((0,))
    target = e
    target += other
    assert target is e and e.shape == (0,)


def test_in_place_sum_declines_quadratic_and_unknown_operands(world):
    e, value = world.compact((3,))
    qe, _ = world.quadexpr()
    assert e.__iadd__(qe) is NotImplemented
    assert e.__iadd__("text") is NotImplemented
    assert e._is_compact


def test_in_place_difference_refuses_what_cannot_be_negated(world):
    e, _ = world.compact((3,))
    with pytest.raises(TypeError):
        e -= "text"
    target = e
    with pytest.raises(TypeError):
        target += "text"


def test_in_place_sum_with_switch_off_converts_self(world, set_keep_compact):
    e, value = world.compact((3,))
    set_keep_compact(MLinExpr, 0)
    target = e
    target += 1.0
    assert target is e and not e._is_compact and np.allclose(e.getValue(), value + 1.0)


def test_compact_in_place_sum_of_a_larger_compact_operand_changes_nothing(world):
    e1, _ = world.compact((3,))
    e2, _ = world.compact((1, 3))
    before1, before2 = dense_terms(e1), dense_terms(e2)
    with pytest.raises(ValueError):
        e1 += e2
    assert dense_terms(e1) == before1 and dense_terms(e2) == before2


# ---- faults in place ------------------------------------------------------------------


def test_empty_compact_expression_takes_variables_as_no_ops(world):
    e = MLinExpr.zeros(0)
    target = e
    target += world.vars[0]
    one, _ = world.compact((1,))
    target += one
    assert target is e and e._is_compact and e._matmulparts == [] and e.shape == (0,)


def shared_cells(world, n=5):
    f, value = world.full((n,))
    return f, value, list(f._learr.flat)


def test_in_place_sum_over_shifted_views_of_one_array(world):
    f, value, _ = shared_cells(world)
    s = MLinExpr(f._learr[1:])
    s += MLinExpr(f._learr[:-1])
    expected = value.copy()
    expected[1:] += value[:-1]
    assert np.allclose(f.getValue(), expected)


def test_in_place_sum_of_the_same_cells_in_another_order(world):
    f, value, _ = shared_cells(world)
    f += MLinExpr(f._learr[::-1].copy())
    assert np.allclose(f.getValue(), value + value[::-1])


def test_in_place_sum_of_one_of_its_own_cells_broadcast(world):
    f, value, _ = shared_cells(world)
    f += MLinExpr(f._learr[2:3])
    assert np.allclose(f.getValue(), value + value[2])


# ---- references ------------------------------------------------------------------------

LEAK_OPERATIONS = {
    "add-compact": lambda c, f, v, a: (c + c, c + v, c + a, c + 2.0, 2.0 - c, -c, +c),
    "add-full": lambda c, f, v, a: (f + f, f + c, f + v, f + a, f - 1, -f),
    "refused": lambda c, f, v, a: c + "text",
    "broadcast-refused": lambda c, f, v, a: f + np.ones(4),
    "in-place": lambda c, f, v, a: (c.copy().__iadd__(v), c.copy().__iadd__(c),
                                    f.copy().__iadd__(f), f.copy().__iadd__(a),
                                    f.copy().__isub__(v)),
    "compare": lambda c, f, v, a: (c <= a, f == 0),
    "compare-refused": lambda c, f, v, a: c != 0,
}


@pytest.mark.parametrize("op", LEAK_OPERATIONS.values(), ids=LEAK_OPERATIONS.keys())
def test_no_reference_leaks(world, op):
    c, _ = world.compact((3,))
    f, _ = world.full((3,))
    v, a = world.vars[0], np.arange(3.0)
    assert_no_leaks(lambda: op(c, f, v, a), operands=(c, f, v, a, *world.vars[:4]),
                    times=500)
