"""MLinExpr: values under a solution, constants, the single element, cell
upkeep (clear, normalize, flatten) and the text form."""

import numpy as np
import pytest
import scipy.sparse as sp

from tarnexpy._arrayexpr import MLinExpr
from tarnexpy._nucleus import LinExpr

SHAPES = [(), (4,), (1, 4), (4, 1), (2, 3), (0,), (0, 3)]


@pytest.fixture
def solved(model, make_mvar):
    """solved(shape, form): an expression of the shape in that form with
    random coefficients over two variable vectors and random constants, a
    solution of the model's variables, and the number of variables."""
    rng = np.random.default_rng(3)

    def make(shape, form):
        n = int(np.prod(shape))
        x, y = make_mvar((max(n, 1),)), make_mvar((3,))
        if n:
            A = sp.random(n, x.size, density=0.6, random_state=rng)
            e = MLinExpr._from_compact_affine_expr(A=A, x_right=x)
            e._add_matmul_part(rng.standard_normal((n, 3)), y)
        else:
            e = MLinExpr.zeros(0)
        e._const = rng.standard_normal(n)
        if form == "compact":
            assert MLinExpr._allows_compact(shape)
            e._const = e._const.reshape(shape)
        else:
            e = MLinExpr(e._to_full()._learr.reshape(shape))
        nvars = len(model.variables())
        solution = rng.standard_normal(nvars)
        model._setsolution("X", solution)
        return e, solution, nvars

    return make


def forms(shape):
    return ["compact", "full"] if MLinExpr._allows_compact(shape) else ["full"]


CASES = [(s, f) for s in SHAPES for f in forms(s)]


# ---- values and constants ------------------------------------------------------------


@pytest.mark.parametrize("shape, form", CASES, ids=[f"{s}-{f}" for s, f in CASES])
def test_values_and_constants_agree_with_numpy(solved, dense_value, shape, form):
    e, solution, nvars = solved(shape, form)
    coeffs, const = dense_value(e, nvars)
    value = e.getValue()
    assert type(value) is np.ndarray and value.dtype == np.float64 and value.shape == shape
    assert np.allclose(value, coeffs @ solution + const)
    constant = e.getConstant()
    assert constant.dtype == np.float64 and constant.shape == shape
    assert np.array_equal(constant, const)
    assert e._is_compact is (form == "compact")


def test_compact_value_is_the_merged_product_in_stored_order(solved):
    e, solution, _ = solved((4,), "compact")
    value = e.getValue()
    (A, x), = e._matmulparts  # merged by the first call
    assert np.array_equal(value, e._const + A @ x.X)
    again = e.getValue()
    assert again is not value and np.array_equal(again, value)
    assert len(e._matmulparts) == 1


@pytest.mark.parametrize("form", ["compact", "full"])
def test_values_and_constants_are_new_arrays(solved, form):
    e, _, _ = solved((4,), form)
    before = e.getValue().copy()
    for read in (e.getValue, e.getConstant):
        read()[...] = 99.0
    assert np.array_equal(e.getValue(), before)


def test_constant_only_expression_needs_no_solution():
    e = MLinExpr._from_compact_affine_expr(b=[1.0, 2.0])
    assert e.getValue().tolist() == [1.0, 2.0]


@pytest.mark.parametrize("form", ["compact", "full"])
def test_value_without_a_solution_raises_the_reading_error(make_mvar, form):
    x = make_mvar((2,))
    e = MLinExpr._from_mvar(x, force_full=form == "full")
    with pytest.raises(Exception) as expected:
        x.X if form == "compact" else e._learr[0].getValue()
    with pytest.raises(type(expected.value)) as got:
        e.getValue()
    assert got.value.args[0] == expected.value.args[0]


@pytest.mark.parametrize("shape", [(0,), (2, 0)])
def test_empty_full_expression_has_empty_values_and_constants(shape):
    e = MLinExpr._zeros_full(shape)
    for read in (e.getValue, e.getConstant):
        got = read()
        assert got.dtype == np.float64 and got.shape == shape


def test_0d_compact_value(model, make_mvar):
    x = make_mvar(())
    model._setsolution("X", [2.5])
    e = MLinExpr._from_mvar(x)
    value = e.getValue()
    assert value.shape == () and value.dtype == np.float64 and value == 2.5


# ---- item --------------------------------------------------------------------------


@pytest.mark.parametrize("form", ["compact", "full"])
def test_item_is_a_copy_of_the_sole_element(make_mvar, form):
    x = make_mvar(())
    e = MLinExpr._from_mvar(x, force_full=form == "full")
    le = e.item()
    assert type(le) is LinExpr and (le.constant, le.coeffs, le.vars) == (0.0, [1.0], [x.item()])
    if form == "full":
        assert le is not e._learr[()]
    le.constant = 3.0
    assert e.getConstant() == 0.0


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("shape", [(2,), (0,), (1, 2)])
def test_item_of_another_size_raises(make_mvar, form, shape):
    e = MLinExpr._from_mvar(make_mvar(shape), force_full=form == "full")
    with pytest.raises(ValueError):
        e.item()


# ---- cell upkeep -------------------------------------------------------------------


def test_clear_of_a_compact_expression(solved):
    e, _, _ = solved((4,), "compact")
    const, parts = e._const, e._matmulparts
    assert e.clear() is None
    assert e._is_compact and e._matmulparts == [] and e._matmulparts is not parts
    assert e._const is const and not const.any() and len(parts) == 2


def test_clear_of_a_full_expression_keeps_its_cells(solved):
    e, _, _ = solved((2, 3), "full")
    cells = list(e._learr.flat)
    view = MLinExpr(e._learr[1])
    e.clear()
    assert all(a is b for a, b in zip(e._learr.flat, cells))
    assert all((c.constant, c.coeffs, c.vars) == (0.0, [], []) for c in view._learr)


@pytest.mark.parametrize("method, form", [
    ("clear", "compact"), ("clear", "full"), ("_clear_full", "full"),
    ("_normalize", "compact"), ("_normalize", "full"),
    ("_flatten", "compact"), ("_flatten", "full"),
])
def test_upkeep_of_an_empty_expression_does_nothing(method, form):
    e = MLinExpr.zeros((0,)) if form == "compact" else MLinExpr._zeros_full((0,))
    assert getattr(e, method)() is None
    assert e.shape == (0,) and e._is_compact is (form == "compact")


def test_clear_of_a_0d_expression(make_mvar):
    e = MLinExpr._from_mvar(make_mvar(()), force_full=True)
    e.clear()
    assert e._learr[()].vars == []


@pytest.fixture
def untidy(make_mvar):
    """A full (2,) expression whose first cell repeats a variable and whose
    second defers part of its value to another expression."""
    v0, v1 = make_mvar((2,))._vararr
    first = LinExpr(1.0, v1)
    first.coeffs, first.vars = [1.0, 2.0, -1.0], [v1, v0, v1]
    second = LinExpr(3.0, v0)
    second.cont_ref = LinExpr(4.0, v1)
    return MLinExpr(np.array([first, second], dtype=object)), (v0, v1)


def test_normalize_and_flatten_reach_every_cell(untidy):
    e, (v0, v1) = untidy
    first, second = e._learr
    e._flatten()
    assert second.cont_ref is None and (second.coeffs, second.vars) == ([3.0, 4.0], [v0, v1])
    assert first.vars == [v1, v0, v1]
    e._normalize()
    assert (first.coeffs, first.vars) == ([2.0], [v0])
    assert e._learr[0] is first


@pytest.mark.parametrize("method", ["_normalize", "_flatten"])
def test_normalize_and_flatten_leave_a_compact_expression(solved, method):
    e, _, _ = solved((4,), "compact")
    parts, const = list(e._matmulparts), e._const.copy()
    assert getattr(e, method)() is None
    assert e._matmulparts == parts and np.array_equal(e._const, const)


@pytest.mark.parametrize("method", ["clear", "_normalize", "_flatten", "_copy_full"])
def test_upkeep_refuses_other_cells(untidy, method):
    e, _ = untidy
    e._learr[1] = "not an expression"
    with pytest.raises(TypeError):
        getattr(e, method)()
    if method == "clear":
        assert e._learr[0].vars == []  # cells before the bad one stay changed


# ---- text form ---------------------------------------------------------------------


def test_text_of_a_compact_expression(make_mvar):
    x = make_mvar((3,))
    e = MLinExpr._from_compact_affine_expr(A=np.array([[1.0, 2.0, 0.0], [0, 0, 3.0]]),
                                           x_right=x, b=[0.0, -1.0])
    assert repr(e) == ("<MLinExpr (2,)  >\n"
                       "array([ x0 + 2.0 x1,  3.0 x2 - 1.0])")
    assert str(e) == repr(e)


@pytest.mark.parametrize("make, text", [
    (lambda: MLinExpr.zeros(2), "<MLinExpr (2,) >\narray([ 0.0,  0.0])"),
    (lambda: MLinExpr._zeros_full((0,)), "<MLinExpr (0,)>\narray([])"),
    (lambda: MLinExpr._zeros_full((0, 4)), "<MLinExpr (0, 4)>\narray([], shape=(0, 4))"),
    (lambda: MLinExpr._zeros_full(()), "<MLinExpr ()>\narray( 0.0)"),
    (lambda: MLinExpr.zeros((0,)), "<MLinExpr (0,) >\narray([])"),
], ids=["compact-no-parts", "full-empty", "full-empty-2d", "full-0d", "compact-empty"])
def test_text_forms(make, text):
    assert repr(make()) == text


def test_text_marks_the_number_of_parts(two_part_expr):
    e = two_part_expr
    first = repr(e)
    assert first.startswith("<MLinExpr (3,)   >\n")
    assert repr(e) == first.replace("   >", "  >", 1)
    assert e._is_compact and e.shape == (3,)


@pytest.fixture
def two_part_expr(make_mvar):
    e = MLinExpr._from_mvar(make_mvar((3,)))
    e._add_matmul_part(np.ones((3, 1)), make_mvar((1,)))
    return e


def test_large_expressions_are_summarised_as_numpy_summarises(make_mvar):
    e = MLinExpr._from_mvar(make_mvar((3000,)))
    text = repr(e)
    with np.printoptions(formatter={"object": lambda o: " " + str(o)}):
        expected = repr(e._to_full()._learr)
    assert "..." in text and text == "<MLinExpr (3000,)  >\n" + expected[:expected.rfind(",")] + ")"


def test_print_options_come_back_also_after_a_failing_cell():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    before = np.get_printoptions()
    e = MLinExpr(np.array([LinExpr(), Bad()], dtype=object))
    with pytest.raises(RuntimeError, match="no text"):
        repr(e)
    assert np.get_printoptions() == before
