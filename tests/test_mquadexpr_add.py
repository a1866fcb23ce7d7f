"""MQuadExpr: the in-place addition of every operand kind into either form,
and its two kernels for quadratic operands."""

import numpy as np
import pytest
import scipy.sparse as sp

from quadforms import expected_value, quad_coeffs
from tarnexpy._arrayexpr import MLinExpr, MQuadExpr, MVar
from tarnexpy._nucleus import NLExpr, _ExprTree



@pytest.fixture
def setup(model, make_mvar):
    """setup(form, operand_kind, operand_shape): an expression of that form
    (compact: shape (1, 1); full: shape (2, 3)), an operand of that kind, and
    the operand's value under the random solution that is set."""
    rng = np.random.default_rng(7)

    def make(form, kind, operand_shape):
        shape = (1, 1) if form == "compact" else (2, 3)
        x = make_mvar(shape)
        q = MQuadExpr._from_mvar_times_mvar(x, x)
        q._ndle = MLinExpr._from_mvar(x)
        v = make_mvar(operand_shape)
        operand = {
            "Var": lambda: v._vararr[()],
            "LinExpr": lambda: 2.0 * v._vararr[()] + 1.0,
            "QuadExpr": lambda: 3.0 * v._vararr[()] * v._vararr[()] + 2.0 * v._vararr[()] - 1.0,
            "MLinExpr-compact": lambda: MLinExpr._from_mvar(v),
            "MLinExpr-full": lambda: MLinExpr._from_mvar(v, True),
            "MQuadExpr-compact": lambda: compact_square(v),
            "MQuadExpr-full": lambda: MQuadExpr._from_mvar_times_mvar(v, v, force_full=True),
            "ndarray": lambda: rng.standard_normal(operand_shape),
            "sparse": lambda: sp.csr_matrix(rng.standard_normal(operand_shape)),
            "int": lambda: 3,
            "float": lambda: -2.5,
        }[kind]()
        model._setsolution("X", rng.standard_normal(len(model.variables())))
        return q, operand

    return make


def compact_square(v):
    q = MQuadExpr._from_mvar_times_mvar(v, v)
    q._ndle += 1.0
    return q


def value_of(operand):
    if isinstance(operand, (MLinExpr, MQuadExpr)):
        return operand.getValue()
    if sp.issparse(operand):
        return operand.toarray()
    if isinstance(operand, (int, float, np.ndarray)):
        return operand
    if hasattr(operand, "getValue"):
        return operand.getValue()
    return operand.X


CASES = [
    # (form of self, operand kind, operand shape, form of self afterwards)
    ("compact", "Var", (), "compact"),
    ("compact", "LinExpr", (), "compact"),
    ("compact", "QuadExpr", (), "full"),
    ("compact", "MLinExpr-compact", (1,), "compact"),
    ("compact", "MLinExpr-full", (1, 1), "compact"),
    ("compact", "MQuadExpr-compact", (), "compact"),
    ("compact", "MQuadExpr-full", (1, 1), "full"),
    ("compact", "ndarray", (1, 1), "compact"),
    ("compact", "sparse", (1, 1), "compact"),
    ("compact", "int", (), "compact"),
    ("compact", "float", (), "compact"),
    ("full", "Var", (), "full"),
    ("full", "LinExpr", (), "full"),
    ("full", "QuadExpr", (), "full"),
    ("full", "MLinExpr-compact", (3,), "full"),
    ("full", "MLinExpr-full", (2, 3), "full"),
    ("full", "MQuadExpr-compact", (1,), "full"),
    ("full", "MQuadExpr-full", (3,), "full"),
    ("full", "ndarray", (2, 3), "full"),
    ("full", "sparse", (2, 3), "full"),
    ("full", "float", (), "full"),
]


@pytest.mark.parametrize("form, kind, shape, after", CASES,
                         ids=[f"{f}-{k}-{s}" for f, k, s, _ in CASES])
def test_in_place_addition_of_every_kind(setup, form, kind, shape, after):
    q, operand = setup(form, kind, shape)
    ndle, expected = q._ndle, q.getValue() + value_of(operand)
    before = value_of(operand)
    result = q.__iadd__(operand)
    assert result is q and q._is_compact is (after == "compact")
    # The linear part is added into in place; a conversion copies it first.
    assert (q._ndle is ndle) is (form == after)
    assert np.allclose(q.getValue(), expected)
    assert np.allclose(value_of(operand), before)


@pytest.mark.parametrize("kind", ["mvar", "nlexpr", "text", "none", "list"])
def test_other_operands_are_not_handled(make_mvar, kind):
    x = make_mvar(())
    q = MQuadExpr._from_mvar_times_mvar(x, x)
    v = x._vararr[()]
    operand = {"mvar": x, "nlexpr": NLExpr(_ExprTree._from_var(v)), "text": "x", "none": None,
               "list": [1.0]}[kind]
    assert q.__iadd__(operand) is NotImplemented
    assert q._is_compact and len(q._quadparts) == 1


def test_switch_off_makes_the_compact_form_full_first(setup, set_keep_compact):
    q, operand = setup("compact", "float", ())
    set_keep_compact(MQuadExpr, 0)
    expected = q.getValue() + operand
    q += operand
    assert not q._is_compact and np.allclose(q.getValue(), expected)


def test_refused_operand_converts_a_compact_self_in_the_full_branch(make_mvar,
                                                                   set_keep_compact):
    x = make_mvar(())
    q = MQuadExpr._from_mvar_times_mvar(x, x)
    set_keep_compact(MQuadExpr, 0)
    assert q.__iadd__("x") is NotImplemented and not q._is_compact


# ---- the kernels --------------------------------------------------------------------------


def test_compact_kernel_appends_one_copied_part(setup, model):
    q, other = setup("compact", "MQuadExpr-compact", ())
    other._add_quadpart(*other._quadparts[0])
    nvars = len(model.variables())
    other_coeffs = quad_coeffs(other, nvars)
    q += other
    assert len(other._quadparts) == 1 and len(q._quadparts) == 2
    assert np.array_equal(quad_coeffs(other, nvars), other_coeffs)
    q._quadparts[1][1].data *= 10.0
    assert np.array_equal(quad_coeffs(other, nvars), other_coeffs)


def test_adding_a_compact_zero_leaves_the_parts_alone(setup):
    q, _ = setup("compact", "float", ())
    parts = list(q._quadparts)
    q += MQuadExpr.zeros(())
    assert q._quadparts == parts


def test_full_kernel_adds_one_cell_into_several(setup):
    q, other = setup("full", "MQuadExpr-full", (3,))
    other_cells = [(c, c.size()) for c in other._qearr.flat]
    q += other
    assert [c.size() for c in q._qearr.flat] == [2] * 6
    assert [(c, c.size()) for c in other._qearr.flat] == other_cells


def test_full_kernel_leaves_a_compact_operand_compact(setup):
    q, other = setup("full", "MQuadExpr-compact", (1,))
    parts = list(other._quadparts)
    q += other
    assert other._is_compact and other._quadparts == parts


@pytest.mark.parametrize("shapes", [((2, 0), (0,)), ((2, 0), (1, 0))])
def test_full_kernel_without_elements(make_mvar, shapes):
    q = MQuadExpr._zeros_full(shapes[0])
    assert q.__iadd__(MQuadExpr._zeros_full(shapes[1])) is q


def test_shapes_that_do_not_broadcast_into_self_are_refused(make_mvar):
    q = MQuadExpr._zeros_full(3)
    with pytest.raises(ValueError):
        q += MQuadExpr._zeros_full((2, 3))


def test_full_kernel_refuses_a_cell_that_is_no_quadexpr(make_mvar):
    q, other = MQuadExpr._zeros_full(2), MQuadExpr._zeros_full(2)
    other._qearr[1] = 1.0
    with pytest.raises(TypeError):
        q += other


def test_sum_of_self_doubles_it(setup):
    q, _ = setup("full", "float", ())
    expected = 2.0 * q.getValue()
    q += q
    assert np.allclose(q.getValue(), expected)


def test_quadexpr_operand_is_added_through_its_wrapped_copy(setup):
    q, qe = setup("full", "QuadExpr", ())
    text, cells = str(qe), list(q._qearr.flat)
    q += qe
    assert list(q._qearr.flat) == cells and str(qe) == text
    assert [c.size() for c in cells] == [2] * 6
