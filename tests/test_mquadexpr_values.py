"""MQuadExpr: values under a solution, constants, the single element, cell
upkeep (clear, normalize, flatten), the text form and sums over axes."""

import numpy as np
import pytest
import scipy.sparse as sp

from quadforms import expected_value
from tarnexpy._arrayexpr import MLinExpr, MQuadExpr, MVar
from tarnexpy._errkinds import TarnexError
from tarnexpy._nucleus import LinExpr, QuadExpr

FULL_SHAPES = [(), (3,), (2, 3), (1, 1), (0,), (2, 0)]
COMPACT_SHAPES = [(), (1,), (1, 1), (0,)]
CASES = [(s, "full") for s in FULL_SHAPES] + [(s, "compact") for s in COMPACT_SHAPES]
IDS = [f"{s}-{f}" for s, f in CASES]


@pytest.fixture
def quad(model, make_mvar):
    """quad(shape, form, parts=2): an expression of that shape and form with
    random quadratic terms (two quad parts when compact, three terms a cell
    when full) and a linear part with random constants over six variables;
    a random solution of the model is set and returned with it."""
    rng = np.random.default_rng(11)

    def make(shape, form, parts=2):
        v = make_mvar((6,))
        ndle = MLinExpr._from_mvar(MVar(np.resize(v._vararr, shape)))
        if ndle._is_compact:
            ndle._const = rng.standard_normal(shape)
        if form == "compact":
            q = MQuadExpr(quadparts=[], ndle=ndle)
            for _ in range(parts if q.size else 0):
                x, y = MVar(v._vararr[rng.permutation(6)[:4]]), MVar(v._vararr[:3].copy())
                q._add_quadpart(x, sp.random(4, 3, density=0.5, random_state=rng), y)
        else:
            cells = np.empty(shape, dtype=object)
            for index in np.ndindex(*shape):
                i, j = rng.integers(6, size=(2, 3))
                cells[index] = sum((rng.standard_normal() * v._vararr[a] * v._vararr[b]
                                    for a, b in zip(i, j)), QuadExpr())
            q = MQuadExpr(qearr=cells, ndle=ndle)
        solution = rng.standard_normal(len(model.variables()))
        model._setsolution("X", solution)
        return q, solution

    return make


def numpy_text(q):
    """What the text form shows below its header, made with NumPy."""
    full = q._to_full() if q._is_compact else q
    ndle = q._ndle._to_full() if q._ndle._is_compact else q._ndle
    elements = np.asarray(full._qearr + ndle._learr)
    with np.printoptions(formatter={"object": lambda o: " " + str(o)}):
        text = repr(elements)
    return text[:text.rfind(",")] + ")"


# ---- values, constants, the single element ----------------------------------------------


@pytest.mark.parametrize("shape, form", CASES, ids=IDS)
def test_values_agree_with_numpy(quad, shape, form):
    q, solution = quad(shape, form)
    expected = expected_value(q, solution)
    value = q.getValue()
    assert type(value) is np.ndarray and value.dtype == np.float64 and value.shape == shape
    assert np.allclose(value, expected)
    assert q._is_compact is (form == "compact")
    if form == "compact" and q.size:
        assert len(q._quadparts) == 1  # merged by the evaluation
    constant = q._getConstant()
    assert constant.shape == shape and np.array_equal(constant, q._ndle.getConstant())


def test_values_are_new_arrays(quad):
    q, _ = quad((1,), "compact")
    first = q.getValue()
    first += 100.0
    assert not np.array_equal(q.getValue(), first)


def test_compact_value_without_parts_is_the_linear_value(quad):
    q, _ = quad((1, 1), "compact", parts=0)
    assert np.array_equal(q.getValue(), q._ndle.getValue())


@pytest.mark.parametrize("shape, form", [((), "full"), ((1, 1), "full"), ((), "compact"),
                                         ((1,), "compact")])
def test_item_is_a_new_quadexpr_of_the_element(quad, shape, form):
    q, solution = quad(shape, form)
    expected = expected_value(q, solution).item()
    qe = q.item()
    assert type(qe) is QuadExpr and np.isclose(qe.getValue(), expected)
    qe.add(qe)
    assert np.isclose(q.getValue().item(), expected)
    assert q._is_compact is (form == "compact")


@pytest.mark.parametrize("shape, form", [((2,), "full"), ((0,), "compact"), ((0,), "full")])
def test_item_of_other_sizes_raises_value_error(quad, shape, form):
    q, _ = quad(shape, form)
    with pytest.raises(ValueError):
        q.item()


# ---- cell upkeep ------------------------------------------------------------------------


def test_clear_of_a_compact_expression(quad):
    q, _ = quad((1,), "compact")
    parts = q._quadparts
    assert q.clear() is None
    assert q._is_compact and q._quadparts == [] and q._quadparts is not parts
    assert q._ndle._matmulparts == [] and not q._ndle._const.any()


@pytest.mark.parametrize("shape", [(3,), (2, 3), ()])
def test_clear_of_a_full_expression_keeps_the_cells(quad, shape):
    q, _ = quad(shape, "full")
    cells = list(q._qearr.flat)
    assert q.clear() is None
    assert list(q._qearr.flat) == cells and all(c.size() == 0 for c in cells)
    assert not q.getValue().any() and not q._is_compact


def test_clear_of_a_view_empties_the_parents_elements(quad):
    q, _ = quad((3,), "full")
    view = MQuadExpr(qearr=q._qearr[1:], ndle=MLinExpr(q._ndle._to_full()._learr[1:]))
    view.clear()
    assert [c.size() for c in q._qearr.flat] == [3, 0, 0]


def test_clearing_no_elements_does_nothing(quad):
    q, _ = quad((2, 0), "full")
    assert q.clear() is None and MQuadExpr._clear_quad_array(q._qearr) is None


def test_clear_quad_array_clears_the_cells_given(make_mvar):
    v = make_mvar((1,))._vararr
    cells = np.array([2.0 * v[0] * v[0] for _ in range(3)], dtype=object)
    assert MQuadExpr._clear_quad_array(cells[::2]) is None
    assert [c.size() for c in cells] == [0, 1, 0]
    cells[0] = LinExpr()
    with pytest.raises(TypeError):
        MQuadExpr._clear_quad_array(cells)
    assert cells[1].size() == 1  # refused before any call


def test_normalize_joins_terms_of_full_cells_only(quad, make_mvar):
    v = make_mvar((2,))._vararr
    cell = 1.0 * v[0] * v[1] + 2.0 * v[0] * v[1]
    q = MQuadExpr(qearr=np.array([cell, QuadExpr()], dtype=object), ndle=MLinExpr.zeros(2))
    assert q._normalize() is None
    assert q._qearr[0] is cell and cell.size() == 1 and cell.coeffs == [3.0]
    c, _ = quad((1,), "compact")
    parts = list(c._quadparts)
    c._normalize()
    assert c._quadparts == parts


def test_normalize_refuses_a_cell_that_is_no_quadexpr():
    q = MQuadExpr._zeros_full(2)
    q._qearr[0] = "not a cell"
    with pytest.raises(TypeError):
        q._normalize()


def test_flatten_folds_nested_cells_of_the_full_form(make_mvar):
    v = make_mvar((2,))._vararr
    nested = QuadExpr()
    nested.cont_ref = 2.0 * v[0] * v[1]
    q = MQuadExpr(qearr=np.array([nested, QuadExpr()], dtype=object), ndle=MLinExpr.zeros(2))
    assert q._flatten() is None
    assert nested.cont_ref is None and nested.coeffs == [2.0]
    assert MQuadExpr._zeros_full((0, 2))._flatten() is None


def test_flatten_of_a_compact_expression_touches_nothing(quad):
    q, _ = quad((), "compact")
    state = dict(vars(q))
    parts = list(q._quadparts)
    q._flatten()
    assert vars(q) == state and q._quadparts == parts


# ---- text form ------------------------------------------------------------------------


@pytest.mark.parametrize("shape, form", CASES, ids=IDS)
def test_text_form(quad, shape, form):
    q, _ = quad(shape, form, parts=1)
    text = repr(q)
    tag = {"full": "", "compact": " " if q.size == 0 else "  "}[form]
    assert text == f"<MQuadExpr {shape}{tag}>\n" + numpy_text(q)
    assert str(q) == text and q._is_compact is (form == "compact")


def test_printing_merges_parts_but_keeps_the_form(quad):
    q, _ = quad((1, 1), "compact")
    options = np.get_printoptions()
    first, second = repr(q), repr(q)
    assert first.startswith("<MQuadExpr (1, 1)   >\n")
    assert second.startswith("<MQuadExpr (1, 1)  >\n")
    assert first.split("\n", 1)[1] == second.split("\n", 1)[1]
    assert q._is_compact and np.get_printoptions() == options


def test_full_expression_prints_the_same_with_either_linear_form(quad):
    q, _ = quad((3,), "full")
    assert q._ndle._is_compact
    text = repr(q)
    assert q._ndle._is_compact
    q._ndle._convert_to_full()
    assert repr(q) == text and text.startswith("<MQuadExpr (3,)>\narray([")


# ---- sums -----------------------------------------------------------------------------

def summed(q, solution, axis):
    return expected_value(q, solution).sum(axis=axis)


@pytest.mark.parametrize("shape, form, axis", [
    ((2, 3), "full", None), ((2, 3), "full", 0), ((2, 3), "full", 1), ((3,), "full", 0),
    ((), "full", None), ((2, 0), "full", 1), ((2, 0), "full", 0), ((1,), "compact", None),
    ((1, 1), "compact", 0),
])
def test_sum_gives_a_new_full_expression(quad, shape, form, axis):
    q, solution = quad(shape, form)
    expected = summed(q, solution, axis)
    counts = np.vectorize(QuadExpr.size, otypes=[int])(q._to_full()._qearr if q._is_compact
                                                      else q._qearr)
    s = q.sum(axis) if axis is not None else q.sum()
    assert type(s) is MQuadExpr and not s._is_compact and not q._is_compact
    assert s.shape == expected.shape and s._ndle.shape == expected.shape
    assert np.allclose(s.getValue(), expected)
    assert np.array_equal(np.vectorize(QuadExpr.size, otypes=[int])(s._qearr),
                          counts.sum(axis=axis))
    assert not {id(c) for c in s._qearr.flat} & {id(c) for c in q._qearr.flat}


def test_sum_appends_terms_in_memory_order(make_mvar):
    x = make_mvar((2, 3))
    base = MQuadExpr._from_mvar_times_mvar(x, x)
    q = MQuadExpr(qearr=base._qearr.T, ndle=MLinExpr.zeros((3, 2)))
    total = q.sum()._qearr[()]
    assert [v._colno for v in total.vars1] == [0, 1, 2, 3, 4, 5]
    assert total.coeffs == [1.0] * 6 and [c.size() for c in base._qearr.flat] == [1] * 6


@pytest.mark.parametrize("axis, text", [(2, "2"), (-3, "-3")])
def test_sum_refuses_an_axis_that_does_not_exist(quad, axis, text):
    q, _ = quad((1, 1), "compact")
    with pytest.raises(TarnexError) as info:
        q.sum(axis)
    assert info.value.args == (-1, "Invalid axis specifications: " + text)
    assert isinstance(info.value.__context__, IndexError)
    assert not q._is_compact
