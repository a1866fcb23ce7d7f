"""MVar operators whose result is full build it directly while the chain of
calls they stand for (x._toexpr(), then the expression's operator) is the
module's own. The direct result must equal the chain's term for term, and
the chain must run whenever a step of it is not the module's: a subclass,
a replaced module global or class member, cells the direct build does not
read."""

import gc
import math

import numpy as np
import pytest

import tarnexpy._arrayexpr as ax
from tarnexpy import _coretest
from tarnexpy._arrayexpr import MLinExpr, MVar
from tarnexpy._nucleus import LinExpr
from tarnexpy._errkinds import TarnexError


class ChainMVar(MVar):
    """A subclass: any step may be overridden, so the chain always runs."""


def cells_of(e):
    """Every cell's constant, coefficients (reprs, so -0.0 and nan count)
    with their types, and variables (by identity)."""
    assert type(e) is MLinExpr and not e._is_compact
    return [(type(c), repr(c.constant), [(type(k), repr(k)) for k in c.coeffs],
             [id(v) for v in c.vars], c.cont_ref) for c in e._learr.flat]


def assert_same(direct, chained):
    assert direct.shape == chained.shape
    assert cells_of(direct) == cells_of(chained)


@pytest.fixture
def xy(make_mvar):
    """Two MVar of a shape only the full form holds, and a third of (3,)."""
    return make_mvar((2, 3)), make_mvar((2, 3)), make_mvar((3,))


def full(make_cells):
    def build(x, y, z):
        arr = np.empty((2, 3), dtype=object)
        arr[:] = make_cells(x, y, z)
        return MLinExpr(arr)
    return build


# Full expressions as operands: plain cells, cells with int coefficients,
# cells that defer to another expression, an empty-term cell.
full_plain = full(lambda x, y, z: [[LinExpr([1.5, -2.0], [x._vararr[i, j], y._vararr[i, j]])
                                    + 0.25 * i for j in range(3)] for i in range(2)])
full_intcoeffs = full(lambda x, y, z: [[LinExpr([3], [y._vararr[i, j]]) for j in range(3)]
                                       for i in range(2)])


def deferring(x, y, z):
    cells = []
    for i in range(2):
        row = []
        for j in range(3):
            c = LinExpr(2.0, x._vararr[i, j])
            c.cont_ref = LinExpr(-1.0, y._vararr[i, j])
            row.append(c)
        cells.append(row)
    return cells


full_deferring = full(deferring)
full_negzero = full(lambda x, y, z: [[LinExpr() + -0.0 for j in range(3)] for i in range(2)])


OPS = [
    ("x + y", lambda x, y, z, E: x + y),
    ("x - y", lambda x, y, z, E: x - y),
    ("x + 2*y", lambda x, y, z, E: x + 2 * y),
    ("x - 2.5*y", lambda x, y, z, E: x - 2.5 * y),
    ("x + z", lambda x, y, z, E: x + z),
    ("x - z", lambda x, y, z, E: x - z),
    ("x + x", lambda x, y, z, E: x + x),
    ("x - x", lambda x, y, z, E: x - x),
    ("x + E", lambda x, y, z, E: x + E),
    ("x - E", lambda x, y, z, E: x - E),
    ("2*x", lambda x, y, z, E: 2 * x),
    ("x*1", lambda x, y, z, E: x * 1),
    ("x*-0.5", lambda x, y, z, E: x * -0.5),
    ("x*nan", lambda x, y, z, E: x * math.nan),
    ("x*inf", lambda x, y, z, E: x * math.inf),
    ("x*True", lambda x, y, z, E: x * True),
    ("-x", lambda x, y, z, E: -x),
    ("x*np.float64", lambda x, y, z, E: x * np.float64(3.0)),
    ("x/4", lambda x, y, z, E: x / 4),
    ("x/-0.3", lambda x, y, z, E: x / -0.3),
    ("x/inf", lambda x, y, z, E: x / math.inf),
    ("x/1", lambda x, y, z, E: x / 1),
    ("x/True", lambda x, y, z, E: x / True),
]


@pytest.mark.parametrize("operand", [full_plain, full_intcoeffs, full_deferring, full_negzero])
@pytest.mark.parametrize("name, op", OPS, ids=[name for name, _ in OPS])
def test_direct_results_equal_the_chain(xy, name, op, operand):
    x, y, z = xy
    E = operand(x, y, z)
    direct = op(x, y, z, E)
    chained = op(ChainMVar(x._vararr), ChainMVar(y._vararr), ChainMVar(z._vararr), E)
    assert_same(direct, chained)


@pytest.mark.parametrize("view", [lambda v: v[:, ::2], lambda v: v[:, ::-2], lambda v: v.T])
def test_views_with_strides_equal_the_chain(xy, view):
    x, y = (view(v) for v in xy[:2])
    direct = x - 2 * y
    chained = ChainMVar(x._vararr) - 2 * ChainMVar(y._vararr)
    assert_same(direct, chained)
    assert [c.vars[0] for c in direct._learr.flat] == list(x._vararr.flat)


class ChainMLinExpr(MLinExpr):
    """A subclass: its scalings take the chain (copy, then *=)."""


@pytest.mark.parametrize("operand", [full_plain, full_intcoeffs, full_deferring, full_negzero])
@pytest.mark.parametrize("op", [lambda E: 2 * E, lambda E: E * -0.5, lambda E: -E, lambda E: E * 1,
                                lambda E: E / 4, lambda E: E * math.nan, lambda E: E * np.int64(3)])
def test_scaled_copies_equal_the_chain(xy, operand, op):
    E = operand(*xy)
    before = cells_of(E)
    assert_same(op(E), op(ChainMLinExpr(E._learr)))
    assert cells_of(E) == before


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.uint8, bool])
@pytest.mark.parametrize("left", [False, True])
def test_products_with_arrays_equal_the_object_array_product(make_mvar, dtype, left):
    x = make_mvar((1, 3))
    A = (np.arange(8).reshape(2, 4, 1) - 3.5).astype(dtype)
    direct = A * x if left else x * A
    chained = A * ChainMVar(x._vararr) if left else ChainMVar(x._vararr) * A
    reference = MLinExpr(A * x._vararr if left else x._vararr * A)
    assert direct.shape == (2, 4, 3)
    assert_same(direct, chained)
    assert_same(direct, reference)


def test_cells_by_the_object_array_product_for_other_dtypes(make_mvar):
    x = make_mvar((2, 3))
    A = np.array([[1, 2.5, "a"], [1, 2, 3]], dtype=object)
    with pytest.raises(TypeError):
        x * A[:, :2].astype(complex).repeat(2, axis=1)[:, :3]
    direct = x * A[:, :2].repeat(2, axis=1)[:, :3].astype(object)
    coeffs = [list(c.coeffs) for c in direct._learr.flat]
    assert coeffs == [[1.0], [1.0], [2.5], [1.0], [1.0], [2.0]]


@pytest.mark.parametrize("op", [lambda x: x / 0, lambda x: x / 10**400, lambda x: x * 10**400,
                                lambda x: 10**400 * x])
def test_numbers_that_do_not_convert_fail_alike(xy, op):
    x = xy[0]
    with pytest.raises(Exception) as direct:
        op(x)
    with pytest.raises(Exception) as chained:
        op(ChainMVar(x._vararr))
    assert type(direct.value) is type(chained.value)
    assert str(direct.value) == str(chained.value)


@pytest.mark.parametrize("op", [lambda x, w: x + w, lambda x, w: x - w, lambda x, w: x + 2 * w])
def test_shapes_that_do_not_broadcast_fail_alike(make_mvar, op):
    x, w = make_mvar((2, 3)), make_mvar((2, 4))
    with pytest.raises(ValueError) as direct:
        op(x, w)
    with pytest.raises(ValueError) as chained:
        op(ChainMVar(x._vararr), ChainMVar(w._vararr))
    assert str(direct.value) == str(chained.value)


class Recording(MLinExpr):
    """Stands for the module's MLinExpr when that global is replaced."""


@pytest.mark.parametrize("op", [lambda x, y: x + y, lambda x, y: x - y, lambda x, y: 3 * x,
                                lambda x, y: x * np.ones((2, 3))])
def test_a_replaced_module_class_takes_the_chain(xy, monkeypatch, op):
    x, y, _ = xy
    expected = cells_of(op(x, y))
    monkeypatch.setattr(ax, "MLinExpr", Recording)
    result = op(x, y)
    assert type(result) is Recording
    result.__class__ = MLinExpr
    assert cells_of(result) == expected


@pytest.mark.parametrize("cls, member", [(MVar, "_toexpr"), (MLinExpr, "_from_mvar_full"),
                                         (MLinExpr, "__add__"), (MLinExpr, "_imul_scalar")])
def test_a_replaced_member_of_the_chain_is_called(xy, monkeypatch, cls, member):
    x, y, _ = xy
    original = cls.__dict__[member]
    calls = []

    def spy(*args, **kwargs):
        calls.append(member)
        target = original.__get__(None, MLinExpr) if isinstance(original, classmethod) else original
        return target(*args, **kwargs)

    replacement = classmethod(lambda c, *a, **k: spy(*a, **k)) if isinstance(
        original, classmethod) else spy
    expected = cells_of(x + 2 * y)
    monkeypatch.setattr(cls, member, replacement)
    assert cells_of(x + 2 * y) == expected
    assert calls


# (name, operator, whether the chain calls x._toexpr())
INSTANCE_OPS = [
    ("x + 1.0", lambda x, y, E, A: x + 1.0, True),
    ("x * 3.0", lambda x, y, E, A: x * 3.0, True),
    ("3.0 * x", lambda x, y, E, A: 3.0 * x, True),
    ("x / 2", lambda x, y, E, A: x / 2, True),
    ("-x", lambda x, y, E, A: -x, True),
    ("x + y", lambda x, y, E, A: x + y, True),
    ("x - y", lambda x, y, E, A: x - y, True),
    ("y - x", lambda x, y, E, A: y - x, True),
    ("y + x", lambda x, y, E, A: y + x, False),
    ("x + E", lambda x, y, E, A: x + E, True),
    ("x - E", lambda x, y, E, A: x - E, True),
    ("x * A", lambda x, y, E, A: x * A, False),
    ("A * x", lambda x, y, E, A: A * x, False),
]


@pytest.mark.parametrize("name, op, calls_toexpr", INSTANCE_OPS,
                         ids=[name for name, _, _ in INSTANCE_OPS])
def test_an_instance_toexpr_is_honoured(xy, name, op, calls_toexpr):
    """x._toexpr set on the instance stands before the class's member, for
    every operator as for the chain."""
    x, y, _ = xy
    E, A = full_plain(x, y, None), np.arange(6.0).reshape(2, 3) - 2.5

    def shifted(v):
        toexpr = v._toexpr
        v._toexpr = lambda: toexpr() + 7.0
        return v

    got = cells_of(op(shifted(MVar(x._vararr)), y, E, A))
    assert got == cells_of(op(shifted(ChainMVar(x._vararr)), y, E, A))
    assert (got != cells_of(op(MVar(x._vararr), y, E, A))) == calls_toexpr


def test_an_instance_copy_is_honoured_by_scaled_copies(xy):
    E = full_plain(*xy)
    calls = []
    copy = E.copy
    E.copy = lambda: calls.append("copy") or copy()
    assert_same(E * 2.0, ChainMLinExpr(E._learr) * 2.0)
    assert calls == ["copy"]


class Plain:
    pass


def plain(**attrs):
    obj = Plain()
    obj.__dict__.update(attrs)
    return obj


def function_with(**attrs):
    def f():
        pass
    f.__dict__.update(attrs)
    return f


def raw_dict_with(key):
    obj = plain()
    obj.__dict__[key] = 0
    return obj


# (object, name looked for (None: any member of its class), whether an entry
# of its own dictionary shadows it)
SHADOW_CASES = [
    ("no dictionary", lambda: object(), None, False),
    ("fresh instance", plain, None, False),
    ("fresh function", function_with, None, False),
    ("own attribute", lambda: plain(note=1), None, False),
    ("class member", lambda: plain(__doc__="mine"), None, True),
    ("key that is no str", lambda: raw_dict_with(1), None, True),
    ("str subclass key", lambda: raw_dict_with(type("S", (str,), {})("note")), None, True),
    ("named entry", lambda: plain(note=1), "note", True),
    ("other name", lambda: plain(note=1), "other", False),
    ("function entry", lambda: function_with(__call__=1), "__call__", True),
]


@pytest.mark.parametrize("make, name, shadows", [c[1:] for c in SHADOW_CASES],
                         ids=[c[0] for c in SHADOW_CASES])
def test_the_shadow_check_reads_only_what_is_there(make, name, shadows):
    """Where an instance keeps its dictionary at a fixed place (every class
    up to 3.10, functions on each version), the check makes none; the
    collector's view of the object shows what it holds."""
    from tarnexpy import _coretest
    obj = make()
    before = [id(r) for r in gc.get_referents(obj)]
    assert _coretest.instance_shadows_member(obj, name) is shadows
    if type(obj).__dictoffset__ > 0:
        assert [id(r) for r in gc.get_referents(obj)] == before


@pytest.mark.skipif(MLinExpr.__dictoffset__ <= 0,
                    reason="the interpreter manages instance dictionaries; "
                           "its public reader makes one")
def test_an_operand_without_a_dictionary_gets_none(xy):
    bare = MLinExpr.__new__(MLinExpr)
    with pytest.raises(AttributeError):
        xy[0] + bare
    assert not any(type(r) is dict for r in gc.get_referents(bare))


class FloatScale(float):
    pass


class IntScale(int):
    pass


class Float64Scale(np.float64):
    pass


class Int64Scale(np.int64):
    pass


@pytest.mark.parametrize("number_class", [FloatScale, IntScale, Float64Scale, Int64Scale])
@pytest.mark.parametrize("op", [lambda x, n: x * n, lambda x, n: n * x, lambda x, n: x / n],
                         ids=["x*n", "n*x", "x/n"])
def test_a_number_subclass_converts_where_the_chain_converts(xy, monkeypatch, number_class, op):
    """A __float__ that replaces a member of the chain as it runs: the
    member is called, or skipped, as the chain calls it."""
    x = xy[0]
    imul_scalar = MLinExpr.__dict__["_imul_scalar"]

    def run(v):
        events = []

        def spy(self, other):
            events.append("member")
            return imul_scalar(self, other)

        class Number(number_class):
            def __float__(self):
                events.append("float")
                monkeypatch.setattr(MLinExpr, "_imul_scalar", spy)
                return 3.0

        result = op(v, Number(2))
        monkeypatch.undo()
        return events, cells_of(result)

    assert run(MVar(x._vararr)) == run(ChainMVar(x._vararr))


def test_a_replaced_kind_test_takes_the_chain(xy, monkeypatch):
    x, y, _ = xy
    seen = []
    isscalar = ax._isscalar

    def recording(obj):
        seen.append(obj)
        return isscalar(obj)

    monkeypatch.setattr(ax, "_isscalar", recording)
    assert cells_of(x - y) == cells_of(ChainMVar(x._vararr) - y)
    assert seen


def test_an_mvar_holding_other_objects_fails_as_the_chain_does(model):
    arr = np.array([[model.addVar(), None, 1.0], [None, None, None]], dtype=object)
    model.update()
    with pytest.raises(TypeError) as direct:
        MVar(arr) + MVar(arr)
    with pytest.raises(TypeError) as chained:
        ChainMVar(arr) + MVar(arr)
    assert str(direct.value) == str(chained.value)


def test_full_results_keep_the_operands_unchanged(xy):
    x, y, _ = xy
    E = full_plain(x, y, None)
    before = cells_of(E)
    varr = x._vararr.copy()
    x - E, x + E, 2 * x
    assert cells_of(E) == before
    assert all(a is b for a, b in zip(x._vararr.flat, varr.flat))


# ---- which path an operator takes ----------------------------------------------------------
# Equal results do not show that the direct build still runs: a guard that
# always refused would pass every test above. The module counts its direct
# builds by path.


@pytest.fixture
def builds():
    """builds(): the direct builds since the last call (or the fixture), by
    path, the paths not taken left out."""
    def read():
        counts = _coretest.path_counts("tarnexpy._arrayexpr", reset=True)
        return {path: n for path, n in counts.items() if n}
    read()
    return read


NUMPY_SCALARS = [np.float64(-2.5), np.float32(0.1), np.float16(0.1), np.longdouble(1) / 3,
                 np.int8(-3), np.int64(2**53 + 1), np.longlong(7), np.uint64(2**64 - 1),
                 np.uint8(200), np.bool_(True)]


@pytest.mark.parametrize("c", NUMPY_SCALARS, ids=lambda c: type(c).__name__)
@pytest.mark.parametrize("op, factor", [(lambda x, c: x * c, float), (lambda x, c: c * x, float),
                                        (lambda x, c: x / c, lambda c: 1.0 / float(c))],
                         ids=["x*c", "c*x", "x/c"])
def test_numpy_scalars_are_built_directly_by_float_of_them(xy, builds, c, op, factor):
    x = xy[0]
    direct = op(x, c)
    assert builds() == {"mvar_scaling": 1}
    assert_same(direct, op(ChainMVar(x._vararr), c))
    assert {repr(k) for cell in direct._learr.flat for k in cell.coeffs} == {repr(factor(c))}


class ArrayScale(np.ndarray):
    pass


# (name, operator, the paths it takes directly)
PLAIN = [
    ("x*2", lambda x, y, E, A: x * 2, {"mvar_scaling": 1}),
    ("-1.5*x", lambda x, y, E, A: -1.5 * x, {"mvar_scaling": 1}),
    ("x/4", lambda x, y, E, A: x / 4, {"mvar_scaling": 1}),
    ("x*True", lambda x, y, E, A: x * True, {"mvar_scaling": 1}),
    ("-x", lambda x, y, E, A: -x, {"mvar_scaling": 1}),
    ("x+y", lambda x, y, E, A: x + y, {"mvar_sum": 1}),
    ("x-y", lambda x, y, E, A: x - y, {"mvar_sum": 1}),
    ("x+E", lambda x, y, E, A: x + E, {"mvar_sum": 1}),
    ("x-E", lambda x, y, E, A: x - E, {"mvar_sum": 1}),
    ("x+2*y", lambda x, y, E, A: x + 2 * y, {"mvar_scaling": 1, "mvar_sum": 1}),
    ("x*A", lambda x, y, E, A: x * A, {"mvar_array_product": 1}),
    ("A*x", lambda x, y, E, A: A * x, {"mvar_array_product": 1}),
    ("x*int A", lambda x, y, E, A: x * A.astype(np.int32), {"mvar_array_product": 1}),
    ("bool A*x", lambda x, y, E, A: (A > 0) * x, {"mvar_array_product": 1}),
    # The product is that of the subclass's data, a plain array.
    ("x*A subclass", lambda x, y, E, A: x * A.view(ArrayScale), {"mvar_array_product": 1}),
    ("E*2.0", lambda x, y, E, A: E * 2.0, {"mlinexpr_scaled_copy": 1}),
    ("E*np.int64", lambda x, y, E, A: E * np.int64(3), {"mlinexpr_scaled_copy": 1}),
    ("E/4", lambda x, y, E, A: E / 4, {"mlinexpr_scaled_copy": 1}),
]


@pytest.mark.parametrize("name, op, paths", PLAIN, ids=[name for name, _, _ in PLAIN])
def test_plain_operands_are_built_directly(xy, builds, name, op, paths):
    x, y, _ = xy
    E, A = full_plain(*xy), np.arange(6.0).reshape(2, 3) - 2.5
    builds()
    op(x, y, E, A)
    assert builds() == paths


def shadowed(member, value):
    """An MVar whose instance dictionary holds a member of its class."""
    def make(x, monkeypatch):
        v = MVar(x._vararr)
        v.__dict__[member] = value(v)
        return v
    return make


# (name, what the operand or the module is made into, the operator, the
# path the plain operands would take). Each keeps the direct build out.
GUARDED = [
    ("MVar subclass *", lambda x, mp: ChainMVar(x._vararr), lambda x, y, E, A: x * 2.0,
     "mvar_scaling"),
    ("MVar subclass +", lambda x, mp: ChainMVar(x._vararr), lambda x, y, E, A: x + y, "mvar_sum"),
    ("MVar subclass *A", lambda x, mp: ChainMVar(x._vararr), lambda x, y, E, A: x * A,
     "mvar_array_product"),
    ("float subclass", None, lambda x, y, E, A: x * FloatScale(2.0), "mvar_scaling"),
    ("int subclass", None, lambda x, y, E, A: x / IntScale(2), "mvar_scaling"),
    ("np.float64 subclass", None, lambda x, y, E, A: x * Float64Scale(2.0), "mvar_scaling"),
    ("np.int64 subclass", None, lambda x, y, E, A: Int64Scale(2) * x, "mvar_scaling"),
    ("int too large", None, lambda x, y, E, A: pytest.raises(TypeError, lambda: x / 10**400),
     "mvar_scaling"),
    ("object array", None, lambda x, y, E, A: x * A.astype(object), "mvar_array_product"),
    ("MLinExpr subclass", None, lambda x, y, E, A: x + ChainMLinExpr(E._learr), "mvar_sum"),
    ("instance _toexpr", shadowed("_toexpr", lambda v: v._toexpr), lambda x, y, E, A: x * 2.0,
     "mvar_scaling"),
    ("instance shape", shadowed("shape", lambda v: v.shape), lambda x, y, E, A: x - y,
     "mvar_sum"),
    ("instance __rmul__", shadowed("__rmul__", lambda v: v.__rmul__),
     lambda x, y, E, A: x / 2, "mvar_scaling"),
    ("MLinExpr._imul_scalar", lambda x, mp: mp.setattr(
        MLinExpr, "_imul_scalar", lambda self, other: MLinExpr.__dict__["_imul_scalar"]),
     lambda x, y, E, A: x * np.float64(2.0), "mvar_scaling"),
    ("MVar._toexpr", lambda x, mp: mp.setattr(MVar, "_toexpr", lambda self: MLinExpr._from_mvar(
        self)), lambda x, y, E, A: x + y, "mvar_sum"),
    ("module _isscalar", lambda x, mp: mp.setattr(ax, "_isscalar", lambda obj: True),
     lambda x, y, E, A: x / np.float32(2.0), "mvar_scaling"),
    ("module MLinExpr", lambda x, mp: mp.setattr(ax, "MLinExpr", Recording),
     lambda x, y, E, A: x * A, "mvar_array_product"),
]


@pytest.mark.parametrize("name, arrange, op, path", GUARDED, ids=[name for name, *_ in GUARDED])
def test_guarded_operands_take_the_chain(xy, builds, monkeypatch, name, arrange, op, path):
    x, y, _ = xy
    E, A = full_plain(*xy), np.arange(6.0).reshape(2, 3) - 2.5
    if arrange is not None:
        x = arrange(x, monkeypatch) or x
    builds()
    op(x, y, E, A)
    assert path not in builds()


def test_a_compact_result_is_not_built_directly(make_mvar, builds):
    x = make_mvar((4,))
    assert (2.0 * x)._is_compact and (x / np.float64(2))._is_compact
    assert "mvar_scaling" not in builds()


# ---- constraints read from full expressions ----------------------------------------------


@pytest.mark.parametrize("build, rhs", [
    (lambda x, y: x - y >= np.arange(6.0).reshape(2, 3), np.arange(6.0).reshape(2, 3)),
    (lambda x, y: x + 2 * y + 1.5 <= 4.0, np.full((2, 3), 2.5)),
    (lambda x, y: (x + y) - (y - x) - 2 * x + 0.5 == 0.0, np.full((2, 3), -0.5)),
])
def test_rows_of_full_expressions(model, xy, build, rhs):
    x, y, _ = xy
    c = model.addConstr(build(x, y))
    model.update()
    assert np.array_equal(c.RHS, rhs)


@pytest.mark.parametrize("deferred", [False, True])
def test_terms_that_cancel_leave_the_row_before_their_variable_is_checked(
        model, make_mvar, deferred):
    x = make_mvar((2, 3))
    pending = model.addVar()
    cells = np.empty((2, 3), dtype=object)
    for pos in np.ndindex(2, 3):
        cell = LinExpr([1.0, 2.0, -2.0], [x._vararr[pos], pending, pending])
        if deferred:
            cell.cont_ref = LinExpr(0.0)
        cells[pos] = cell
    c = model.addConstr(MLinExpr(cells) <= 1.0)
    assert c.shape == (2, 3)
    cells[0, 0] = LinExpr([1.0, 2.0], [x._vararr[0, 0], pending])
    with pytest.raises(TarnexError, match="Variable not in model"):
        model.addConstr(MLinExpr(cells) <= 1.0)


# ---- update ----------------------------------------------------------------------------------


def test_update_numbers_new_elements_after_the_kept_ones(model):
    x = model.addMVar(3)
    model.update()
    y = model.addMVar(2)
    model.update()
    assert [v._colno for v in model.variables()] == list(range(5))
    assert list(y._idxarr()) == [3, 4]
    model.remove(x[1])
    z = model.addMVar(1)
    model.update()
    assert [v._colno for v in model.variables()] == list(range(5))
    assert x[1].item()._colno == -2 and z.item()._colno == 4
