"""tarnexpy._buildkit: one argument as a simple expression (_simpleexpr),
and a linear expression array of single variables split into variables and
values (_convert_mle_to_predvar_predval)."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

from tarnexpy import _buildkit as bk
from tarnexpy._arrayexpr import MLinExpr, MQuadExpr, MVar
from tarnexpy._errkinds import TarnexError
from tarnexpy._nucleus import LinExpr, QuadExpr


@pytest.fixture
def xy(model):
    x, y = model.addVar(name="x"), model.addVar(name="y")
    model.update()
    return x, y


def one(*cells):
    arr = np.empty(len(cells), dtype=object)
    arr[:] = cells
    return arr


# ---- _simpleexpr ---------------------------------------------------------------

def quad_array(x, y, linear, compact):
    """A one-element MQuadExpr x*y + linear (x*y left out when y is None)."""
    if y is None:
        q = MQuadExpr._zeros_full((1,))
    else:
        q = MQuadExpr._from_mvar_times_mvar(MVar(one(x)), MVar(one(y)))
        if not compact:
            q._convert_to_full()
    q += MLinExpr._from_linexprs([linear])
    assert q._is_compact == compact
    return q


@pytest.mark.parametrize(
    "make, kind, text",
    [
        (lambda x, y: 3, LinExpr, "3.0"),
        (lambda x, y: 2.5, LinExpr, "2.5"),
        (lambda x, y: x, LinExpr, "x"),
        (lambda x, y: x + x + 1, LinExpr, "2.0 x + 1.0"),
        (lambda x, y: MVar(one(x)), LinExpr, "x"),
        # the sole cell copied, not normalised
        (lambda x, y: MLinExpr._from_linexprs([x + x]), LinExpr, "x + x"),
        (lambda x, y: quad_array(x, y, x + x, compact=False), QuadExpr, "2.0 x + x * y"),
        (lambda x, y: quad_array(x, y, x + x, compact=True), QuadExpr, "2.0 x + x * y"),
        (lambda x, y: quad_array(x, None, x + x + 1, compact=False), LinExpr, "2.0 x + 1.0"),
        (lambda x, y: x * y + y * x, QuadExpr, "2.0 x * y"),
        # the term count is taken before terms cancel
        (lambda x, y: x * y - x * y, QuadExpr, "0.0"),
        (lambda x, y: QuadExpr(x + x), LinExpr, "2.0 x"),
    ],
)
def test_simple_expression_of_each_kind(xy, make, kind, text):
    arg = make(*xy)
    shown = str(arg)
    result = bk._simpleexpr(arg)
    assert type(result) is kind and str(result) == text
    assert result is not arg and str(arg) == shown  # the argument is never normalised


def test_quadratic_array_without_quadratic_terms_gives_a_detached_linear_part(xy):
    x, _ = xy
    q = quad_array(x, None, 2 * x, compact=False)
    result = bk._simpleexpr(q)
    result.constant = 7.0
    assert str(q._ndle._learr[0]) == "2.0 x"


@pytest.mark.parametrize("arg", [None, "x", [1.0], np.ones(1), object()],
                         ids=["None", "str", "list", "ndarray", "object"])
def test_other_arguments_are_refused(arg):
    with pytest.raises(TarnexError) as info:
        bk._simpleexpr(arg)
    assert info.value.args == (-1, "Unable to convert argument to an expression")


def test_arrays_of_other_sizes_fail_in_item(make_mvar):
    for arg in (make_mvar((2,)), make_mvar((2,)) + 1.0, MQuadExpr._zeros_full((0,))):
        with pytest.raises(ValueError):
            bk._simpleexpr(arg)


# ---- _convert_mle_to_predvar_predval ----------------------------------------------

def cells_over(x, y, *coeff_lists):
    """An MLinExpr with one cell per list: its terms (coefficient, var) and a
    constant of 3 plus the cell's position."""
    cells = []
    for k, terms in enumerate(coeff_lists):
        le = LinExpr(3.0 + k)
        for c, v in terms:
            le.coeffs.append(c)
            le.vars.append({"x": x, "y": y}[v])
        cells.append(le)
    return MLinExpr._from_linexprs(cells)


@pytest.mark.parametrize(
    "coeff, accepted",
    [(1.0, True), (1.0000005, True), (1.000001, True), (0.999999, False), (1.000002, False),
     (0.999998, False), (2.0, False), (math.nan, False), (math.inf, False)],
)
def test_coefficient_one_within_a_millionth(xy, coeff, accepted):
    x, y = xy
    e = cells_over(x, y, [(1.0, "x")], [(coeff, "y")])
    got = bk._convert_mle_to_predvar_predval(e)
    if not accepted:
        assert got == (None, None)
        return
    variables, values = got
    assert type(variables) is MVar and list(variables._vararr) == [x, y]
    assert values.dtype == np.float64 and list(values) == [-3.0, -4.0]


@pytest.mark.parametrize(
    "terms",
    [[], [(1.0, "x"), (1.0, "y")], [(0.5, "x"), (0.5, "x")], [(1.0, "x"), (0.0, "x")]],
    ids=["constant", "two-vars", "same-var-twice", "stored-zero"],
)
def test_cells_that_are_not_one_variable(xy, terms):
    x, y = xy
    assert bk._convert_mle_to_predvar_predval(cells_over(x, y, [(1.0, "x")], terms)) == (
        None, None)


def test_zero_dimensional_expression(xy):
    x, _ = xy
    variables, value = bk._convert_mle_to_predvar_predval(MVar(np.array(x)) + 3.0)
    assert variables.shape == () and variables._vararr.item() is x
    assert type(value) is np.float64 and value == -3.0


def test_compact_expression_stays_compact(make_mvar):
    x = make_mvar((3,))
    e = sp.eye(3, format="csr") @ x + np.array([1.0, 2.0, 3.0])
    e._add_matmul_part(sp.csr_matrix((3, 3)), x)
    assert e._is_compact and len(e._matmulparts) == 2
    variables, values = bk._convert_mle_to_predvar_predval(e)
    assert list(variables._vararr) == list(x._vararr) and list(values) == [-1.0, -2.0, -3.0]
    assert e._is_compact and len(e._matmulparts) == 1
    assert list(e.getConstant()) == [1.0, 2.0, 3.0]
    assert variables.shape == (3,)
