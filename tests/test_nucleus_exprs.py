"""Scalar expressions of tarnexpy._nucleus: layouts, constructors, in-place
methods, operators and their NotImplemented rules."""

import sys
import time

import numpy as np
import pytest

import tarnexpy
from tarnexpy._nucleus import LinExpr, QuadExpr, TempConstr, Var


@pytest.fixture
def xyz():
    m = tarnexpy.Model()
    x, y, z = (m.addVar(name=n) for n in "xyz")
    m.update()
    yield x, y, z
    m.dispose()


def lin_terms(le):
    return le.constant, list(le.coeffs), list(le.vars)


def quad_terms(qe):
    return list(qe.coeffs), list(qe.vars1), list(qe.vars2)


# ---- layouts and fields -------------------------------------------------------


def test_instance_sizes_match_the_shared_layouts():
    assert LinExpr.__basicsize__ == 48 and LinExpr.__itemsize__ == 0
    assert QuadExpr.__basicsize__ == 56 and QuadExpr.__itemsize__ == 0


def test_empty_expressions_have_their_own_lists():
    a, b = LinExpr(), LinExpr()
    assert lin_terms(a) == (0.0, [], []) and a.cont_ref is None
    assert a.coeffs is not b.coeffs and a.vars is not b.vars
    q = QuadExpr()
    assert quad_terms(q) == ([], [], []) and q.cont_ref is None
    assert isinstance(q.linexpr, LinExpr) and q.linexpr.size() == 0


@pytest.mark.parametrize("cls, field", [(LinExpr, "coeffs"), (LinExpr, "vars"),
                                        (QuadExpr, "coeffs"), (QuadExpr, "vars1"),
                                        (QuadExpr, "vars2")])
def test_list_fields_take_a_list_or_none_only(cls, field):
    e = cls()
    mine = [1.0]
    setattr(e, field, mine)
    assert getattr(e, field) is mine
    setattr(e, field, None)
    assert getattr(e, field) == [] and getattr(e, field) is not mine
    for bad in ((1.0,), np.array([1.0]), "ab", 3):
        with pytest.raises(TypeError):
            setattr(e, field, bad)
    with pytest.raises(TypeError):
        delattr(e, field)


def test_other_fields_are_type_checked(xyz):
    x, _, _ = xyz
    le, q = LinExpr(), QuadExpr()
    le.constant = 2
    assert le.constant == 2.0
    with pytest.raises(TypeError):
        le.constant = "2"
    with pytest.raises(TypeError):
        le.cont_ref = x
    with pytest.raises(TypeError):
        q.linexpr = QuadExpr()
    with pytest.raises(TypeError):
        q.cont_ref = LinExpr()


def test_cont_ref_cycles_are_refused():
    a, b = LinExpr(1.0), LinExpr(2.0)
    a.cont_ref = b
    with pytest.raises(ValueError):
        b.cont_ref = a
    with pytest.raises(ValueError):
        a.cont_ref = a
    assert b.cont_ref is None


def one(cls):
    return LinExpr(1.0) if cls is LinExpr else QuadExpr(LinExpr(1.0))


def chain(cls, n):
    """head and tail of n + 1 expressions of value 1.0 linked by cont_ref."""
    head = tail = one(cls)
    for _ in range(n):
        link = one(cls)
        tail.cont_ref = link
        tail = link
    return head, tail


def constant_of(expr):
    return expr.constant if type(expr) is LinExpr else expr.linexpr.constant


@pytest.mark.parametrize("cls", [LinExpr, QuadExpr])
def test_long_cont_ref_chains_are_read_and_kept_acyclic(cls):
    head, tail = chain(cls, 10**5)
    assert constant_of(head.copy()) == 10**5 + 1
    with pytest.raises(ValueError, match="cycle"):
        tail.cont_ref = head
    assert tail.cont_ref is None


def termed_chain(cls, x, n):
    """The head of n expressions linked by cont_ref, each holding the term
    1.0 x (in its linear part, for QuadExpr)."""

    def link():
        le = LinExpr([1.0], [x])
        return le if cls is LinExpr else QuadExpr(le)

    head = tail = link()
    for _ in range(n - 1):
        tail.cont_ref = tail = link()
    return head


@pytest.mark.parametrize("cls", [LinExpr, QuadExpr])
def test_reading_a_chain_takes_time_linear_in_its_length(cls, xyz):
    # copy() reads the whole chain. At lengths n, 2n and 4n a linear read
    # takes about 4 times as long at 4n as at n, one that copies every earlier
    # term at each link about 16 times: the growth per doubling is 2 or 4.
    # The lengths are timed in turn, best of several rounds, so that a loaded
    # machine slows all three alike.
    lengths = [10**4, 2 * 10**4, 4 * 10**4]
    heads = [termed_chain(cls, xyz[0], n) for n in lengths]
    best = [float("inf")] * len(lengths)
    for _ in range(5):
        for k, head in enumerate(heads):
            start = time.perf_counter()
            head.copy()
            best[k] = min(best[k], time.perf_counter() - start)
    growth_per_doubling = (best[2] / best[0]) ** 0.5
    assert growth_per_doubling < 3, best


FREE_A_LONG_CHAIN = """
import sys, threading
from tarnexpy._nucleus import LinExpr, QuadExpr

cls = {"LinExpr": LinExpr, "QuadExpr": QuadExpr}[sys.argv[1]]

def build_and_free():
    head = tail = cls()
    for _ in range(10**5):
        link = cls()
        tail.cont_ref = link
        tail = link
    del tail, link
    head = None  # frees the whole chain here

threading.stack_size(1 << 20)  # a small stack, as worker threads may have
worker = threading.Thread(target=build_and_free)
worker.start()
worker.join()
"""


@pytest.mark.parametrize("cls", ["LinExpr", "QuadExpr"])
def test_freeing_a_long_cont_ref_chain_does_not_exhaust_the_stack(cls):
    import subprocess

    done = subprocess.run([sys.executable, "-c", FREE_A_LONG_CHAIN, cls])
    assert done.returncode == 0


def test_fields_written_directly_are_part_of_the_value(xyz):
    x, y, _ = xyz
    le = LinExpr()
    le.coeffs.append(2.0)
    le.vars.append(x)
    le.coeffs += [np.float64(3.0)]
    le.vars += [y]
    assert str(le) == "2.0 x + 3.0 y"


@pytest.mark.parametrize("coeffs, vars_, error", [
    ([1.0, 2.0], "x", ValueError),   # lists of different lengths
    (["a"], "x", TypeError),         # coefficient without a float value
    ([1.0], [3], TypeError),         # not a Var
])
def test_malformed_fields_raise_instead_of_crashing(xyz, coeffs, vars_, error):
    x, _, _ = xyz
    le = LinExpr()
    le.coeffs = list(coeffs)
    le.vars = [x] if vars_ == "x" else list(vars_)
    for use in (str, LinExpr, lambda e: e + 1, lambda e: e._normalize()):
        with pytest.raises(error):
            use(le)


# ---- constructors and copies --------------------------------------------------


@pytest.mark.parametrize("build, expected", [
    (lambda x, y: LinExpr(), "0.0"),
    (lambda x, y: LinExpr(2.5), "2.5"),
    (lambda x, y: LinExpr(np.int64(3)), "3.0"),
    (lambda x, y: LinExpr(x), "x"),
    (lambda x, y: LinExpr(2.0, x), "2.0 x"),
    (lambda x, y: LinExpr([1.0, -2.0], [x, y]), "x - 2.0 y"),
    (lambda x, y: LinExpr((1, 2), (x, x)), "x + 2.0 x"),
    (lambda x, y: LinExpr(np.array([1, 2], dtype=np.int8), np.array([x, y])), "x + 2.0 y"),
    (lambda x, y: LinExpr(np.array([0.5, 1.5], dtype=np.float32), [x, y]), "0.5 x + 1.5 y"),
    (lambda x, y: LinExpr(np.array([True, False]), [x, y]), "x + 0.0 y"),
])
def test_linexpr_constructors(xyz, build, expected):
    assert str(build(*xyz[:2])) == expected


@pytest.mark.parametrize("args, error", [
    ((None,), TypeError),
    (("x",), TypeError),
    (([1.0], [1.0]), TypeError),
    (([1.0, 2.0], ["X"]), ValueError),
    ((1.0, 2.0), TypeError),
    ((1, 2, 3), TypeError),
])
def test_linexpr_constructor_refusals(xyz, args, error):
    x, _, _ = xyz
    args = tuple(([x] if a == ["X"] else a) for a in args)
    with pytest.raises(error):
        LinExpr(*args)


def test_copies_are_independent(xyz):
    x, y, _ = xyz
    le = LinExpr([1.0, 2.0], [x, y])
    for copy in (LinExpr(le), le.copy()):
        assert copy is not le and copy.coeffs is not le.coeffs and copy.vars is not le.vars
        copy.coeffs.append(5.0)
        copy.vars.append(x)
        copy.constant = 9.0
        assert str(le) == "x + 2.0 y"
    q = x * y + le
    for copy in (QuadExpr(q), q.copy()):
        copy.getLinExpr().clear()
        copy.coeffs[0] = 7.0
        assert str(q) == "x + 2.0 y + x * y"


def test_inputs_of_the_sequence_constructor_are_copied(xyz):
    x, y, _ = xyz
    coeffs, vars_ = [1.0, 2.0], [x, y]
    le = LinExpr(coeffs, vars_)
    coeffs[0] = 10.0
    vars_.pop()
    assert str(le) == "x + 2.0 y"


def test_quadexpr_constructors_and_live_linear_part(xyz):
    x, y, _ = xyz
    le = 2 * x + 1
    q = QuadExpr(le)
    assert str(q) == "2.0 x + 1.0" and q.size() == 0
    q.getLinExpr().clear()
    assert str(q) == "0.0" and str(le) == "2.0 x + 1.0"
    assert q.getLinExpr() is q.linexpr
    for bad in ("x", x, 1.0):
        with pytest.raises(TypeError):
            QuadExpr(bad)


# ---- in-place methods -----------------------------------------------------------


def test_normalize_merges_in_order_of_first_occurrence(xyz):
    x, y, z = xyz
    le = LinExpr([1.0, 2.0, 3.0, -1.0, 0.0], [y, x, y, x, z])
    le.constant = 4.0
    le._normalize()
    assert lin_terms(le) == (4.0, [4.0, 1.0], [y, x])
    q = QuadExpr()
    q.coeffs, q.vars1, q.vars2 = [1.0, 2.0, -1.0, 5.0], [x, y, y, z], [y, x, x, z]
    q._normalize()
    assert quad_terms(q) == ([2.0, 5.0], [x, z], [y, z])


def test_flatten_folds_the_continuation(xyz):
    x, y, _ = xyz
    tail = LinExpr([3.0], [y])
    tail.constant = 1.0
    le = LinExpr(2.0, x)
    le.cont_ref = tail
    assert str(le) == "2.0 x + 3.0 y + 1.0"
    le._flatten()
    assert le.cont_ref is None and lin_terms(le) == (1.0, [2.0, 3.0], [x, y])
    assert lin_terms(tail) == (1.0, [3.0], [y])


def test_continuations_count_in_every_reading(xyz):
    x, y, _ = xyz
    le = LinExpr(x)
    le.cont_ref = LinExpr(2.0, y)
    assert le.getConstant() == 0.0
    assert str(le.copy()) == "x + 2.0 y" and le.copy().cont_ref is None
    assert str(le * 2) == "2.0 x + 4.0 y"
    le._mul(3.0)
    assert lin_terms(le) == (0.0, [3.0, 6.0], [x, y]) and le.cont_ref is None


def test_add_of_itself_doubles(xyz):
    x, y, _ = xyz
    le = 2 * x + 1
    le.add(le)
    assert lin_terms(le) == (2.0, [2.0, 2.0], [x, x])
    q = x * y + x
    q.add(q)
    assert str(q) == "x + x + x * y + x * y"
    with pytest.raises(TypeError):
        le.add(x)


def test_clear_keeps_the_object(xyz):
    x, y, _ = xyz
    le = 2 * x + 3
    lin = le
    le.clear()
    assert lin is le and lin_terms(le) == (0.0, [], [])
    q = x * y + x
    linpart = q.getLinExpr()
    q.clear()
    assert str(q) == "0.0" and q.getLinExpr() is linpart


def test_mul_scales_constant_and_coefficients(xyz):
    x, y, _ = xyz
    q = 2 * x * y + 3 * x + 1
    q._mul(-2.0)
    assert str(q) == "-6.0 x - 4.0 x * y - 2.0"


def test_term_access(xyz):
    x, y, _ = xyz
    le = LinExpr([1.5, 2.5], [x, y])
    assert (le.size(), le.getCoeff(1), le.getVar(1)) == (2, 2.5, y)
    q = 3 * x * y
    assert (q.size(), q.getCoeff(0), q.getVar1(0), q.getVar2(0)) == (1, 3.0, x, y)
    for call in (lambda: le.getCoeff(2), lambda: le.getVar(-1), lambda: q.getVar2(1)):
        with pytest.raises(IndexError):
            call()


# ---- operators --------------------------------------------------------------------


@pytest.mark.parametrize("build, kind, text", [
    (lambda x, y: x + y, LinExpr, "x + y"),
    (lambda x, y: x - 2 * y + 1, LinExpr, "x - 2.0 y + 1.0"),
    (lambda x, y: 3 - x, LinExpr, "-x + 3.0"),
    (lambda x, y: -x, LinExpr, "-x"),
    (lambda x, y: +x, LinExpr, "x"),
    (lambda x, y: x / 4, LinExpr, "0.25 x"),
    (lambda x, y: (2 * x + 1) / 2, LinExpr, "x + 0.5"),
    (lambda x, y: np.float64(2) * x, LinExpr, "2.0 x"),
    (lambda x, y: x * np.int32(3), LinExpr, "3.0 x"),
    (lambda x, y: sum([x, y, x]), LinExpr, "x + y + x"),
    (lambda x, y: x * y, QuadExpr, "x * y"),
    (lambda x, y: x ** 2, QuadExpr, "x ^ 2"),
    (lambda x, y: (x + 1) * (y - 1), QuadExpr, "y - x + x * y - 1.0"),
    (lambda x, y: (x + y) ** 2, QuadExpr, "x ^ 2 + x * y + y * x + y ^ 2"),
    (lambda x, y: x * y + 2 * x - 1, QuadExpr, "2.0 x + x * y - 1.0"),
    (lambda x, y: -(x * y), QuadExpr, "-x * y"),
    (lambda x, y: 2 * (x * y) / 4, QuadExpr, "0.5 x * y"),
    (lambda x, y: x * y - x * y, QuadExpr, "x * y - x * y"),
])
def test_operator_results(xyz, build, kind, text):
    x, y, _ = xyz
    result = build(x, y)
    assert type(result) is kind and str(result) == text


def test_operands_are_never_changed(xyz):
    x, y, _ = xyz
    le, q = 2 * x + 1, x * y + 1
    before = (str(le), le.coeffs, list(le.coeffs), str(q))
    for result in (le + le, le - 1, le * 2, le * x, le / 2, -le, +le, le ** 2,
                   q + le, q * 3, -q, +q, q - q):
        assert result is not le and result is not q
    assert (str(le), le.coeffs, list(le.coeffs), str(q)) == before


class Reflector:
    """Answers every reflected operator, so declining shows."""

    def __radd__(self, other): return "radd"
    def __rsub__(self, other): return "rsub"
    def __rmul__(self, other): return "rmul"
    def __rtruediv__(self, other): return "rtruediv"
    def __rpow__(self, other): return "rpow"
    def __ge__(self, other): return "ge"
    def __le__(self, other): return "le"
    def __eq__(self, other): return "eq"


@pytest.mark.parametrize("make", [lambda x, y: x, lambda x, y: 2 * x + 1, lambda x, y: x * y])
def test_unknown_operands_get_their_reflected_turn(xyz, make):
    x, y, _ = xyz
    e, r = make(x, y), Reflector()
    assert [e + r, e - r, e * r, e / r, e ** r] == ["radd", "rsub", "rmul", "rtruediv", "rpow"]
    assert [e <= r, e >= r, e == r] == ["ge", "le", "eq"]


@pytest.mark.parametrize("expr", ["x", "le", "q"])
@pytest.mark.parametrize("op", ["add", "sub", "mul", "truediv", "pow", "le", "ge", "eq"])
@pytest.mark.parametrize("other", ["array", "list", "str", "none"])
def test_operators_decline_unknown_operands(xyz, expr, op, other):
    x, y, _ = xyz
    e = {"x": x, "le": 2 * x + 1, "q": x * y}[expr]
    o = {"array": np.array([1.0, 2.0]), "list": [1.0], "str": "a", "none": None}[other]
    assert getattr(type(e), f"__{op}__")(e, o) is NotImplemented


@pytest.mark.parametrize("build", [
    lambda x, y: x * y * x,        # cubic
    lambda x, y: (x * y) ** 2,
    lambda x, y: x ** 3,
    lambda x, y: x ** y,
    lambda x, y: 2 ** x,
    lambda x, y: 1 / x,
    lambda x, y: x / y,
    lambda x, y: x / (x * y),
])
def test_nonpolynomial_results_are_refused(xyz, build):
    x, y, _ = xyz
    with pytest.raises(TypeError):
        build(x, y)


def test_division_by_zero(xyz):
    x, _, _ = xyz
    with pytest.raises(ZeroDivisionError):
        x / 0


def test_numpy_arrays_apply_the_operators_cell_by_cell(xyz):
    x, y, _ = xyz
    for result in (np.array([1.0, 2.0]) * x, x * np.array([1.0, 2.0])):
        assert result.dtype == object and [str(c) for c in result] == ["x", "2.0 x"]
    cells = np.array([x, y], dtype=object) + np.array([1, 2])
    assert [str(c) for c in cells] == ["x + 1.0", "y + 2.0"]


@pytest.mark.parametrize("make", [
    lambda x, y: x, lambda x, y: 2 * x, lambda x, y: x * y, lambda x, y: x <= 1,
])
def test_numpy_keeps_scalars_whole(xyz, make):
    obj = make(*xyz[:2])
    for arr in (np.array(obj), np.asarray(obj)):
        assert arr.shape == () and arr.dtype == object and arr[()] is obj


# ---- comparisons --------------------------------------------------------------------


@pytest.mark.parametrize("side", ["x", "le", "q"])
@pytest.mark.parametrize("other", ["number", "var", "le", "q"])
def test_comparisons_describe_constraints(xyz, side, other):
    x, y, _ = xyz
    e = {"x": x, "le": x + 1, "q": x * y}[side]
    o = {"number": 3.0, "var": y, "le": y + 2, "q": y * y}[other]
    for tc, sense in ((e <= o, "<"), (e >= o, ">"), (e == o, "=")):
        assert isinstance(tc, TempConstr)
        assert tc._lhs is e and tc._sense == sense and tc._rhs is o


def test_reflected_comparisons_keep_the_expression_left(xyz):
    x, _, _ = xyz
    for tc, sense in ((3.0 <= x, ">"), (3.0 >= x, "<"), (3.0 == x, "=")):
        assert tc._lhs is x and tc._sense == sense and tc._rhs == 3.0


def test_constraints_have_no_truth_value(xyz):
    x, y, _ = xyz
    with pytest.raises(TypeError):
        bool(x <= y)
    with pytest.raises(TypeError):
        0 <= x <= 1
    with pytest.raises(TypeError):
        np.array([1.0, 2.0]) <= x      # NumPy would take each description as True


def test_tempconstr_takes_anything_as_right_side(xyz):
    x, _, _ = xyz
    rhs = object()
    tc = TempConstr(x, "<", rhs)
    assert (tc._lhs, tc._sense, tc._rhs) == (x, "<", rhs)
    with pytest.raises(TypeError):
        TempConstr(x, "<")


def test_vars_hash_by_identity(xyz):
    x, y, _ = xyz
    assert len({x, y, x}) == 2 and {x: 1}[x] == 1
    with pytest.raises(TypeError):
        hash(x + 1)
