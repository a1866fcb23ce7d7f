"""MLinExpr: element-wise products with numbers, arrays, sparse matrices,
variables and expressions; powers; in-place scaling of both forms (the
compact rows scaled in place, in either index width, all or nothing); and
division. Hand-overs to MNLExpr are watched and their results checked node
by node."""

import numpy as np
import pytest
import scipy.sparse as sp

from arith_world import World, assert_nonlinear, dense_terms, nonlinear  # noqa: F401
from leakcheck import assert_no_leaks
from tarnexpy import TNX, TarnexError
from tarnexpy._arrayexpr import MLinExpr, MNLExpr, MQuadExpr
from tarnexpy._nucleus import NLExpr, _ExprTree


@pytest.fixture(scope="module")
def world():
    w = World(seed=11)
    yield w
    w.dispose()


def check(result, form, shape, value):
    assert type(result) is MLinExpr
    assert result._is_compact is (form == "compact")
    assert result.shape == shape
    assert np.allclose(result.getValue(), value, rtol=1e-12, atol=1e-12)


class raises_invalid_multiplier:
    """The error of a compact expression scaled by a non-finite array."""

    def __enter__(self):
        self.raises = pytest.raises(TarnexError)
        self.info = self.raises.__enter__()

    def __exit__(self, *exc):
        suppressed = self.raises.__exit__(*exc)
        assert self.info.value.args == (TNX.ERROR_INVALID_ARGUMENT,
                                        "Multiplier is infinite or NaN")
        return suppressed


# ---- products that scale -------------------------------------------------------------

# self (form, shape), multiplier (kind, shape), result form and shape
MUL_CASES = [
    ("compact", (3,), "number", (), "compact", (3,)),
    ("compact", (3,), "int", (), "compact", (3,)),
    ("compact", (), "npfloat", (), "compact", ()),
    ("compact", (3,), "ndarray", (3,), "compact", (3,)),
    ("compact", (3,), "ndarray", (), "compact", (3,)),
    ("compact", (1,), "ndarray", (4,), "compact", (4,)),
    ("compact", (3,), "ndarray", (1, 1), "compact", (1, 3)),
    ("compact", (3,), "intarray", (3,), "compact", (3,)),
    ("compact", (3,), "ndarray", (3, 3), "full", (3, 3)),
    ("compact2", (3,), "ndarray", (3,), "compact", (3,)),
    ("compact", (1, 3), "sparse", (1, 3), "compact", (1, 3)),
    ("compact", (3,), "sparse", (2, 3), "full", (2, 3)),
    ("full", (2, 3), "number", (), "full", (2, 3)),
    ("full", (2, 3), "ndarray", (3,), "full", (2, 3)),
    ("full", (2, 3), "intarray", (2, 1), "full", (2, 3)),
    ("full", (1,), "ndarray", (4,), "full", (4,)),
    ("full", (2, 3), "sparse", (2, 3), "full", (2, 3)),
]


@pytest.mark.parametrize("form, shape, kind, other_shape, result_form, result_shape", MUL_CASES,
                         ids=[f"{f}{s}*{k}{t}" for f, s, k, t, *_ in MUL_CASES])
def test_product_agrees_with_numpy_both_ways(world, form, shape, kind, other_shape,
                                             result_form, result_shape):
    e, value = world.make(form, shape)
    other, other_value = world.make(kind, other_shape)
    before = dense_terms(e)
    for result in (e * other, other * e):
        check(result, result_form, result_shape, value * other_value)
        assert result is not e
    after = dense_terms(e)
    assert after == before
    if form == "compact2":
        assert len(e._matmulparts) == 1  # merged, same value


def test_product_with_one_is_a_new_expression_owning_its_matrix(world):
    e, value = world.compact((3,))
    p = e * 1.0
    assert p is not e and p._matmulparts[0][0] is not e._matmulparts[0][0]
    p *= 2.0
    assert np.allclose(e.getValue(), value)


def test_one_element_expression_times_a_vector_repeats_its_row(world):
    e, value = world.compact((1,))
    p = e * np.array([0.0, 1.0, 2.0, 3.0])
    (A, x), = p._matmulparts
    row = e._matmulparts[0][0].toarray()[0]
    assert np.allclose(A.toarray(), np.outer([0.0, 1.0, 2.0, 3.0], row))


def test_full_product_makes_a_new_cell_per_element(world):
    e, _ = world.full((1,))
    p = e * np.array([1.0, 1.0])
    cells = list(p._learr.flat)
    assert cells[0] is not cells[1] and cells[0] is not e._learr[0]


@pytest.mark.parametrize("array", [np.array([1, 2], dtype=object), np.array([1j, 2])],
                         ids=["object", "complex"])
@pytest.mark.parametrize("form", ["compact", "full"])
def test_multipliers_that_are_no_real_numbers_are_refused(world, form, array):
    e, _ = world.make(form, (2,))
    with pytest.raises(TypeError):
        e * array


def test_non_finite_multipliers_are_refused_in_compact_form_only(world):
    e, _ = world.compact((1,))
    with raises_invalid_multiplier():
        e * np.array([np.inf])
    f, _ = world.full((1,))
    p = f * np.array([np.inf])
    assert all(np.isinf(c) for c in p._learr[0].coeffs)


@pytest.mark.parametrize("form", ["compact", "full"])
def test_unknown_multipliers_are_declined(world, form):
    e, _ = world.make(form, (3,))
    for other in ("abc", [1.0, 2.0, 3.0], None):
        assert e.__mul__(other) is NotImplemented
        assert e.__rmul__(other) is NotImplemented
        with pytest.raises(TypeError):
            e * other
    assert e._is_compact is (form == "compact")


@pytest.mark.parametrize("form", ["compact", "full"])
def test_higher_array_kinds_are_left_to_their_own_operators(world, nonlinear, form):
    e, _ = world.make(form, (3,))
    q = MQuadExpr._from_mlinexpr(world.full((3,))[0])
    nl = MNLExpr.__new__(MNLExpr)
    for other in (q, nl):
        for op in ("__add__", "__iadd__", "__mul__", "__rmul__", "__imul__", "__itruediv__"):
            assert getattr(e, op)(other) is NotImplemented, op
    assert e.__truediv__(nl) is NotImplemented and e.__pow__(nl) is NotImplemented
    # A quadratic divisor or exponent makes the quotient or power nonlinear.
    assert_nonlinear(e / q, "divide", nonlinear[-1].made, q)
    assert_nonlinear(e ** q, "pow", nonlinear[-1].made, q)


# ---- faults: products without elements -----------------------------------------------

EMPTY_CASES = [
    ("compact", (1,), (0,), (0,)),
    ("compact", (1, 3), (0, 1), (0, 3)),
    ("compact", (0,), (0,), (0,)),
    ("full", (1,), (0,), (0,)),
    ("full", (0, 2), (2,), (0, 2)),
]


@pytest.mark.parametrize("form, shape, other_shape, result_shape", EMPTY_CASES)
def test_products_without_elements_are_empty(world, form, shape, other_shape, result_shape):
    e = world.make(form, shape)[0] if 0 not in shape else (
        MLinExpr.zeros(shape) if form == "compact" else MLinExpr._zeros_full(shape))
    p = e * np.ones(other_shape)
    assert type(p) is MLinExpr and p.shape == result_shape
    assert p._is_compact is (form == "compact")
    if form == "compact":
        assert p._matmulparts == []


# ---- products with variables and expressions -------------------------------------------


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("kind, other_shape", [("mvar", (3,)), ("var", ()), ("linexpr", ()),
                                               ("compact", (3,)), ("full", (1,))])
def test_product_with_linear_operands_is_quadratic(world, form, kind, other_shape):
    e, value = world.make(form, (3,))
    other, other_value = world.make(kind, other_shape)
    for q in (e * other, other * e):
        assert type(q) is MQuadExpr and q.shape == (3,)
        assert np.allclose(q.getValue(), value * other_value)
    assert e._is_compact is (form == "compact")


@pytest.mark.parametrize("kind", ["var", "linexpr", "full"])
def test_zero_dimensional_product_is_a_zero_dimensional_quadratic(world, kind):
    e, value = world.full(())
    other, other_value = world.make(kind, ())
    q = e * other
    assert type(q) is MQuadExpr and q.shape == ()
    assert np.allclose(q.getValue(), value * other_value)


def test_quadratic_product_without_elements_is_empty(world):
    q = MLinExpr._zeros_full((0,)) * world.mvar((0,))[0]
    assert type(q) is MQuadExpr and q.shape == (0,)


def test_quadexpr_and_nlexpr_products_are_handed_over(world, nonlinear):
    e, _ = world.compact((3,))
    qe, _ = world.quadexpr()
    nle = NLExpr(_ExprTree._from_var(world.vars[0]))
    for other in (qe, nle):
        assert_nonlinear(e * other, "multiply", nonlinear[-1].made, other)
        assert nonlinear[-1].source is e
        assert_nonlinear(e.__rmul__(other), "multiply", other, nonlinear[-1].made)
    assert e._is_compact


# ---- powers -------------------------------------------------------------------------------


@pytest.mark.parametrize("exponent", [2, 2.0, np.float64(2.0), np.array(2.0), np.array([2])],
                         ids=["int", "float", "npfloat", "0-d", "one"])
@pytest.mark.parametrize("form", ["compact", "full"])
def test_square_is_the_product_with_itself(world, form, exponent):
    e, value = world.make(form, (3,))
    q = e ** exponent
    assert type(q) is MQuadExpr and q.shape == (3,)
    assert np.allclose(q.getValue(), value ** 2)
    assert e._is_compact is (form == "compact")


def test_square_by_a_larger_one_element_array_takes_its_shape(world):
    e, value = world.compact((3,))
    q = e ** np.array([[2.0]])
    assert q.shape == (1, 3) and np.allclose(q.getValue(), value[None, :] ** 2)


@pytest.mark.parametrize("exponent", ["three", "half", "pair", "mvar"])
def test_other_powers_are_handed_over(world, nonlinear, exponent):
    e, _ = world.compact((3,))
    other = {"three": 3, "half": 0.5, "pair": np.full(3, 2.0),
             "mvar": world.mvar((3,))[0]}[exponent]
    assert_nonlinear(e ** other, "pow", nonlinear[-1].made, other)
    assert nonlinear[-1].source is e


@pytest.mark.parametrize("exponent", ["object-var", "object-two-var"])
def test_exponents_holding_expressions_never_square(world, nonlinear, exponent):
    e, _ = world.compact((3,))
    v = world.vars[0]
    other = {"object-var": np.array([v], dtype=object),
             "object-two-var": np.array([2 * v], dtype=object)}[exponent]
    # Handed over as a power; the nonlinear array takes numbers only.
    with pytest.raises(TypeError):
        e ** other
    assert nonlinear[-1].source is e


def test_reflected_powers_are_handed_over_and_sparse_declined(world, nonlinear):
    e, _ = world.compact((3,))
    assert_nonlinear(2 ** e, "pow", 2, nonlinear[-1].made)
    S = sp.csr_matrix(np.ones((1, 3)))
    assert e.__pow__(S) is NotImplemented and e.__rpow__(S) is NotImplemented
    with pytest.raises(TypeError):
        pow(e, 2, 5)


# ---- in-place scaling ---------------------------------------------------------------

# self (form, shape), multiplier (kind, shape)
IMUL_CASES = [
    ("compact2", (3,), "number", ()),
    ("compact", (3,), "int", ()),
    ("compact", (3,), "ndarray", (3,)),
    ("compact2", (3,), "ndarray", ()),
    ("compact", (1, 3), "ndarray", (3,)),
    ("compact", (3,), "intarray", (1,)),
    ("compact", (1, 3), "sparse", (1, 3)),
    ("full", (2, 3), "number", ()),
    ("full", (2, 3), "intarray", (3,)),
    ("full", (2, 3), "ndarray", (2, 1)),
    ("full", (2, 3), "sparse", (2, 3)),
]


@pytest.mark.parametrize("form, shape, kind, other_shape", IMUL_CASES,
                         ids=[f"{f}{s}*={k}{t}" for f, s, k, t in IMUL_CASES])
def test_in_place_scaling_keeps_the_object_and_its_form(world, form, shape, kind, other_shape):
    e, value = world.make(form, shape)
    other, other_value = world.make(kind, other_shape)
    cells = None if e._is_compact else list(e._learr.flat)
    target = e
    target *= other
    assert target is e
    check(e, "full" if form == "full" else "compact", shape, value * other_value)
    if cells is None:
        assert len(e._matmulparts) == 1
    else:
        assert all(a is b for a, b in zip(cells, e._learr.flat))


def test_scaling_by_one_touches_nothing(world):
    e, _ = world.compact((3,), parts=2)
    parts, matrices, const = e._matmulparts, [A for A, _ in e._matmulparts], e._const.copy()
    e *= 1
    assert e._matmulparts is parts and [A for A, _ in parts] == matrices
    assert np.array_equal(e._const, const)
    e *= np.array(1.0)  # the array kernel merges
    assert len(e._matmulparts) == 1 and np.array_equal(e._const, const)


def test_scaling_by_zero_keeps_the_stored_entries(world):
    e, _ = world.compact((3,), parts=2)
    nnz = sum(A.nnz for A, _ in e._matmulparts)
    e *= 0.0
    (A, _), = e._matmulparts
    assert A.nnz == nnz and not A.data.any() and not e._const.any()


def test_rows_are_scaled_by_their_own_multiplier(world):
    e, _ = world.compact((3,))
    A0 = e._matmulparts[0][0].toarray()
    const = e._const.copy()
    e *= np.array([1.0, 2.0, 3.0])
    assert np.allclose(e._matmulparts[0][0].toarray(), A0 * [[1.0], [2.0], [3.0]])
    assert np.allclose(e._const, const * [1.0, 2.0, 3.0])


@pytest.mark.parametrize("width", [np.int32, np.int64])
def test_rows_are_scaled_in_either_index_width(world, width):
    e, value = world.compact((4,))
    A, x = e._matmulparts[0]
    A = sp.csr_matrix(A)
    A.indptr, A.indices = A.indptr.astype(width), A.indices.astype(width)
    e._matmulparts = [(A, x)]
    d = np.array([1.0, -2.0, 0.5, 3.0])
    e *= d
    assert e._matmulparts[0][0] is A and A.indptr.dtype == width
    assert np.allclose(e.getValue(), value * d)


@pytest.mark.parametrize("multiplier", [2.0, np.array([1.0, 2.0, 3.0])], ids=["number", "rows"])
def test_a_malformed_part_is_found_before_anything_is_scaled(world, multiplier):
    e, _ = world.compact((3,))
    A, _ = e._matmulparts[0]
    A.indptr[-1] += 5  # ends beyond the stored entries
    const, data = e._const.copy(), A.data.copy()
    with pytest.raises(ValueError):
        e *= multiplier
    assert np.array_equal(e._const, const) and np.array_equal(A.data, data)


@pytest.mark.parametrize("multiplier", [np.array([1.0, np.inf, 1.0]), np.array([np.nan]),
                                        sp.csr_matrix(np.array([[1.0, np.nan, 1.0]]))],
                         ids=["inf", "nan", "sparse-nan"])
def test_non_finite_arrays_are_refused_before_any_change(world, multiplier):
    e, _ = world.compact((1, 3))
    before = dense_terms(e)
    with raises_invalid_multiplier():
        e *= multiplier
    assert dense_terms(e) == before


def test_infinite_numbers_are_scaled_in(world):
    e, _ = world.compact((3,))
    e._const[:] = [1.0, -2.0, 3.0]
    e *= float("inf")
    assert e._const.tolist() == [np.inf, -np.inf, np.inf]


class Disagreeing(float):
    """A float whose conversion gives another number than its value."""

    def __float__(self):
        return 3.0


class DisagreeingInt(int):
    """An int whose conversion gives another number than its value, which
    float and NumPy arithmetic read."""

    def __float__(self):
        return 3.0


def quadratic(world, shape, compact):
    x, y = world.mvar(shape)[0], world.mvar(shape)[0]
    q = MQuadExpr._from_mvar_times_mvar(x, y, force_full=not compact)
    q += 2.0 * world.mvar(shape)[0] + 0.5
    return q


def in_place_product(a, b):
    a *= b
    return a


def in_place_sum(a, b):
    a += b
    return a


def in_place_difference(a, b):
    a -= b
    return a


OPERANDS = {
    "e compact": lambda w: w.compact((3,))[0],
    "e full": lambda w: w.full((2, 3))[0],
    "X full": lambda w: w.mvar((2, 3))[0],
    "X compact": lambda w: w.mvar((3,))[0],
    "q compact": lambda w: quadratic(w, (3,), True),
    "q full": lambda w: quadratic(w, (2, 3), False),
}
EXPRESSIONS = ["e compact", "e full", "q compact", "q full"]
SCALAR_OPERATIONS = [
    (name, operand, op)
    for name, op, operands in [
        ("* F", lambda a, F: a * F, OPERANDS),
        ("F *", lambda a, F: F * a, OPERANDS),
        ("/ F", lambda a, F: a / F, OPERANDS),
        ("*= F", in_place_product, EXPRESSIONS),
        ("+ F", lambda a, F: a + F, OPERANDS),
        ("F +", lambda a, F: F + a, OPERANDS),
        ("- F", lambda a, F: a - F, OPERANDS),
        ("F -", lambda a, F: F - a, OPERANDS),
        ("+= F", in_place_sum, EXPRESSIONS),
        ("-= F", in_place_difference, EXPRESSIONS),
    ]
    for operand in operands
]


@pytest.mark.parametrize("number", [Disagreeing(2.0), DisagreeingInt(2)],
                         ids=["float-subclass", "int-subclass"])
@pytest.mark.parametrize("name, operand, op", SCALAR_OPERATIONS,
                         ids=[f"{operand} {name}" for name, operand, _ in SCALAR_OPERATIONS])
def test_a_number_operand_counts_as_its_float(world, name, operand, op, number):
    """Whatever the operator and form, a number scales or shifts by
    float(number): a float or int subclass through its __float__."""
    a = OPERANDS[operand](world)
    b = a if "X" in operand else a.copy()
    assert np.array_equal(op(a, number).getValue(), op(b, 3.0).getValue())


@pytest.mark.parametrize("form", ["compact", "full"])
def test_in_place_scaling_never_grows_the_expression(world, form):
    e, _ = world.make(form, (3,))
    before = dense_terms(e)
    for other in (np.array([[1.0, 2.0, 3.0]]), np.ones((2, 3)), sp.csr_matrix(np.ones((1, 3)))):
        with pytest.raises(ValueError):
            e *= other
    with pytest.raises(TypeError):
        e *= np.array([1j, 1, 1])
    assert dense_terms(e) == before


@pytest.mark.parametrize("multiplier", [2.0, np.ones(0), np.ones(1)],
                         ids=["number", "empty", "one"])
@pytest.mark.parametrize("form", ["compact", "full"])
def test_empty_expressions_scale_to_themselves(multiplier, form):
    e = MLinExpr.zeros(0) if form == "compact" else MLinExpr._zeros_full((0,))
    target = e
    target *= multiplier
    assert target is e and e.shape == (0,) and e._is_compact is (form == "compact")
    with pytest.raises(ValueError):
        e *= np.ones(2)


def test_scaling_with_switch_off_turns_full(world, set_keep_compact):
    e, value = world.compact((3,))
    set_keep_compact(MLinExpr, 0)
    target = e
    target *= 2
    assert target is e and not e._is_compact and np.allclose(e.getValue(), 2 * value)


def test_in_place_product_with_variables_binds_a_new_object(world):
    e, _ = world.compact((3,))
    v, _ = world.mvar((3,))
    assert e.__imul__(v) is NotImplemented and e.__imul__("abc") is NotImplemented
    assert e._is_compact


# ---- division ------------------------------------------------------------------------

DIV_CASES = [
    ("compact", (3,), "number", ()),
    ("compact", (3,), "int", ()),
    ("compact", (3,), "ndarray", (3,)),
    ("compact", (1, 3), "sparse", (1, 3)),
    ("full", (2, 3), "number", ()),
    ("full", (2, 3), "intarray", (3,)),
    ("full", (1, 3), "sparse", (1, 3)),
]


def nonzero(kind, other, value):
    """The operand with its zero entries made 4.0."""
    if kind in ("number", "int"):
        return other, value
    dense = np.where(value == 0, 4.0, value)
    if kind == "sparse":
        return sp.csr_matrix(dense), dense
    return dense.astype(np.asarray(other).dtype), dense


@pytest.mark.parametrize("form, shape, kind, other_shape", DIV_CASES,
                         ids=[f"{f}{s}/{k}{t}" for f, s, k, t in DIV_CASES])
def test_quotients_are_products_with_the_reciprocal(world, form, shape, kind, other_shape):
    e, value = world.make(form, shape)
    other, other_value = nonzero(kind, *world.make(kind, other_shape))
    q = e / other
    check(q, form, shape, value / other_value)
    target = e
    target /= other
    assert target is e
    check(e, form, shape, value / other_value)


@pytest.mark.parametrize("form", ["compact", "full"])
def test_division_by_zero_changes_nothing(world, form):
    e, _ = world.make(form, (3,))
    before = dense_terms(e)
    for attempt in (lambda: e / 0, lambda: e.__itruediv__(0.0)):
        with pytest.raises(ZeroDivisionError, match="float division by zero"):
            attempt()
    assert dense_terms(e) == before


def test_zero_entries_in_a_divisor_are_refused_in_compact_form_only(world):
    e, _ = world.compact((2,))
    before = dense_terms(e)
    with np.errstate(divide="ignore"), raises_invalid_multiplier():
        e / np.array([0.0, 1.0])
    with np.errstate(divide="ignore"), raises_invalid_multiplier():
        e /= np.array([0.0, 1.0])
    assert dense_terms(e) == before
    f, _ = world.full((2,))
    with np.errstate(divide="ignore"):
        f /= np.array([0.0, 1.0])
    assert np.isinf(f._learr[0].coeffs).all()


def test_sparse_divisor_in_place(world):
    e, _ = world.compact((3,))
    with np.errstate(divide="ignore"), raises_invalid_multiplier():
        e /= sp.csr_matrix(np.array([[1.0, 0.0, 2.0]]))
    with pytest.raises(ValueError):
        e /= sp.csr_matrix(np.array([[1.0, 4.0, 2.0]]))


@pytest.mark.parametrize("kind", ["mvar", "var", "linexpr", "quadexpr", "nlexpr", "compact"])
def test_division_by_expressions_is_handed_over(world, nonlinear, kind):
    e, _ = world.compact((3,))
    other = (NLExpr(_ExprTree._from_var(world.vars[1])) if kind == "nlexpr"
             else world.make(kind, (3,))[0])
    assert_nonlinear(e / other, "divide", nonlinear[-1].made, other)
    target = e
    target /= other
    assert_nonlinear(target, "divide", nonlinear[-1].made, other)
    assert e._is_compact and len(nonlinear) == 2


@pytest.mark.parametrize("numerator", ["number", "ndarray", "var", "sparse"])
def test_expression_as_divisor_is_handed_over(world, nonlinear, numerator):
    e, _ = world.compact((1, 3))
    other = world.make(numerator, (1, 3))[0]
    result = other / e
    assert nonlinear[-1].source is e
    numbers = other.toarray() if numerator == "sparse" else other
    assert_nonlinear(result, "divide", numbers, nonlinear[-1].made)


def test_text_on_either_side_of_a_division_is_refused(world):
    e, _ = world.compact((3,))
    with pytest.raises(TypeError):
        e / "abc"
    with pytest.raises(TypeError):
        "abc" / e


# ---- references --------------------------------------------------------------------

LEAK_OPERATIONS = {
    "scale": lambda c, f, a: (c * 2.0, 2.0 * c, c * a, f * a, f * 2, -c, c / 2, f / a),
    "in-place": lambda c, f, a: (c.copy().__imul__(a), c.copy().__imul__(3.0),
                                 f.copy().__imul__(a), f.copy().__itruediv__(2.0)),
    "refused": lambda c, f, a: c * np.array([np.inf, 1.0, 1.0]),
    "broadcast-refused": lambda c, f, a: f.copy().__imul__(np.ones(4)),
    "declined": lambda c, f, a: c * "abc",
}


@pytest.mark.parametrize("op", LEAK_OPERATIONS.values(), ids=LEAK_OPERATIONS.keys())
def test_no_reference_leaks(world, op):
    c, _ = world.compact((3,))
    f, _ = world.full((3,))
    a = np.array([1.0, -2.0, 0.5])
    assert_no_leaks(lambda: op(c, f, a), operands=(c, f, a, *world.vars[:4]), times=500)
