"""The shared core's cell builders, reduction walk and array helpers, through
the private test module tarnexpy._coretest."""

import itertools
import sys

import numpy as np
import pytest

import tarnexpy as tx
from tarnexpy import _coretest as ct
from tarnexpy._nucleus import LinExpr, QuadExpr
from tarnexpy._toolbox import _axis_to_axeslist


@pytest.fixture(scope="module")
def vs():
    m = tx.Model()
    out = [m.addVar(name=f"v{i}") for i in range(6)]
    m.update()
    yield out
    m.dispose()


def objects(items):
    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return arr


def lin_terms(le):
    return le.constant, list(le.coeffs), list(le.vars)


# ---- the reduction walk -------------------------------------------------------


def numbered(shape):
    """An object array whose cells are their C-order positions."""
    n = int(np.prod(shape))
    return objects(list(range(n))).reshape(shape)


def nditer_visits(arr, axes):
    """(result shape, [(result position, summand), ...]) as the reducing
    nditer of the sums visits them."""
    shape = tuple(d for d, a in zip(arr.shape, axes) if a != -1)
    out = numbered(shape)
    visits = []
    with np.nditer([arr, out], flags=["refs_ok", "reduce_ok", "external_loop", "buffered",
                                      "zerosize_ok"],
                   op_flags=[["readwrite"], ["readwrite"]], op_axes=[None, list(axes)],
                   op_dtypes=["object", "object"]) as it:
        for x, y in it:
            visits.extend(zip(y.tolist(), x.tolist()))
    return shape, visits


def axes_lists(ndim):
    """What _axis_to_axeslist gives for every axis and for None, then every
    other choice of summed axes."""
    lists = [list(_axis_to_axeslist(a, ndim)) for a in [None, *range(ndim)]]
    for summed in itertools.product([True, False], repeat=ndim):
        kept = itertools.count()
        axes = [-1 if s else next(kept) for s in summed]
        if axes not in lists:
            lists.append(axes)
    return lists


LAYOUTS = {
    "0-d": lambda: numbered(()),
    "1-d": lambda: numbered((5,)),
    "1-d reversed": lambda: numbered((5,))[::-1],
    "1-d every second": lambda: numbered((7,))[1::2],
    "1-d empty": lambda: numbered((0,)),
    "2-d": lambda: numbered((3, 4)),
    "2-d transposed": lambda: numbered((3, 4)).T,
    "2-d rows reversed": lambda: numbered((3, 4))[::-1],
    "2-d columns reversed": lambda: numbered((3, 4))[:, ::-1],
    "2-d both reversed, transposed": lambda: numbered((3, 4))[::-1, ::-1].T,
    "2-d column slice": lambda: numbered((3, 5))[:, 1:4],
    "2-d strided, reversed rows": lambda: numbered((6, 5))[::-2, ::2],
    "2-d with a length-1 axis": lambda: numbered((1, 4)).T,
    "2-d empty": lambda: numbered((0, 3)),
    "3-d": lambda: numbered((2, 3, 4)),
    "3-d transposed": lambda: numbered((2, 3, 4)).T,
    "3-d axes rolled": lambda: numbered((2, 3, 4)).transpose(1, 2, 0),
    "3-d middle reversed, transposed": lambda: numbered((2, 3, 4))[:, ::-1].transpose(2, 0, 1),
    "3-d sliced and swapped": lambda: numbered((4, 3, 5))[::2, :, 1::2].swapaxes(0, 2),
    "3-d empty middle": lambda: numbered((2, 0, 3)),
    "larger than a buffer, transposed": lambda: numbered((90, 120)).T[::-1],
}


@pytest.mark.parametrize("make", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_reduction_walk_visits_as_nditer_does(make):
    arr = make()
    for axes in axes_lists(arr.ndim):
        assert ct.reduction_order(arr, axes) == nditer_visits(arr, axes), axes


def test_reduction_walk_differs_from_c_order_where_nditer_does():
    arr = numbered((2, 3)).T  # summing all: memory order 0..5, not C order of arr
    _, visits = ct.reduction_order(arr, [-1, -1])
    assert [s for _, s in visits] == [0, 1, 2, 3, 4, 5]
    assert list(arr.flat) == [0, 3, 1, 4, 2, 5]


@pytest.mark.parametrize("axes", [[0], [-1, 0, 1], [1, -1], [0, 0], [-2, 0], [0, 2]])
def test_reduction_walk_refuses_malformed_axes_lists(axes):
    with pytest.raises(ValueError):
        ct.reduction_order(numbered((2, 3)), axes)


# ---- cells built in bulk ------------------------------------------------------


@pytest.mark.parametrize("index_type", [np.int32, np.int64])
def test_rows_become_cells_with_all_their_terms(vs, index_type):
    indptr = np.array([0, 3, 3, 5], dtype=index_type)
    indices = np.array([4, 0, 4, 1, 2], dtype=index_type)
    data = np.array([2.0, -1.0, 2.0, 0.0, 2.0])
    cells = ct.linexpr_rows(LinExpr, np.array([1.0, 0.0, -3.5]), indptr, indices, data,
                            objects(vs))
    assert cells.shape == (3,) and all(type(c) is LinExpr for c in cells)
    assert [lin_terms(c) for c in cells] == [
        (1.0, [2.0, -1.0, 2.0], [vs[4], vs[0], vs[4]]),  # repeats and order kept
        (0.0, [], []),
        (-3.5, [0.0, 2.0], [vs[1], vs[2]]),  # stored zeros kept
    ]
    assert all(c.cont_ref is None for c in cells)
    # Equal coefficients share one float; no list is shared between cells.
    twos = [cells[0].coeffs[0], cells[0].coeffs[2], cells[2].coeffs[1]]
    assert all(f is twos[0] for f in twos)
    assert cells[0].coeffs is not cells[1].coeffs and cells[1].vars is not cells[2].vars


@pytest.mark.parametrize("bad", [-1, 6, 2**40])
def test_a_column_outside_the_variables_is_refused(vs, bad):
    if bad > np.iinfo(np.int32).max:
        index_type = np.int64
    else:
        index_type = np.int32
    before = [sys.getrefcount(v) for v in vs]
    indptr = np.array([0, 1, 2], dtype=index_type)
    indices = np.array([0, bad], dtype=index_type)
    with pytest.raises(IndexError, match="out of bounds"):
        ct.linexpr_rows(LinExpr, np.zeros(2), indptr, indices, np.ones(2), objects(vs))
    assert [sys.getrefcount(v) for v in vs] == before


def test_one_term_cells_share_one_coefficient(vs):
    arr = objects(vs).reshape(2, 3)
    cells = ct.linexprs_one_term(LinExpr, arr, 1.0)
    assert cells.shape == (2, 3)
    assert [lin_terms(c) for c in cells.flat] == [(0.0, [1.0], [v]) for v in vs]
    one = cells[0, 0].coeffs[0]
    assert all(c.coeffs[0] is one for c in cells.flat)
    # Held by the six lists only (the build keeps none).
    assert sys.getrefcount(one) == 6 + 2


def test_quadexpr_cells_get_quadratic_and_linear_terms(vs):
    q = ct.quadexpr(QuadExpr, LinExpr, np.array([1.5, 2.0]), objects(vs[:2]), objects(vs[2:4]),
                    4.0, np.array([2.0]), objects(vs[5:]))
    assert type(q) is QuadExpr and q.cont_ref is None
    assert (list(q.coeffs), list(q.vars1), list(q.vars2)) == (
        [1.5, 2.0], vs[:2], vs[2:4])
    assert lin_terms(q.linexpr) == (4.0, [2.0], [vs[5]])
    assert q.linexpr.coeffs[0] is q.coeffs[1]  # one float per value within a build


def test_builders_refuse_an_array_that_is_not_contiguous(vs):
    with pytest.raises(ValueError, match="C-contiguous"):
        ct.linexprs_one_term(LinExpr, objects(vs)[::2], 1.0)


def test_builders_refuse_a_type_smaller_than_the_layout(vs):
    with pytest.raises(ValueError, match="smaller than the layout"):
        ct.linexprs_one_term(object, objects(vs), 1.0)


BUILDS = {
    "rows": lambda vs: ct.linexpr_rows(
        LinExpr, np.zeros(3), np.array([0, 2, 4, 6]), np.array([0, 1, 2, 3, 4, 5]),
        np.arange(6.0), objects(vs)),
    "one term": lambda vs: ct.linexprs_one_term(LinExpr, objects(vs), 3.0),
    "quadratic": lambda vs: ct.quadexpr(
        QuadExpr, LinExpr, np.ones(3), objects(vs[:3]), objects(vs[3:]), 1.0, np.ones(6),
        objects(vs)),
    "copies": lambda vs: ct.copy_linexprs(LinExpr, ct.linexprs_one_term(
        LinExpr, objects(vs), 3.0)[::-1]),
    "sums": lambda vs: ct.sum_linexprs(
        LinExpr, objects([LinExpr(1.0, vs[0]), LinExpr()]),
        ct.linexprs_one_term(LinExpr, objects(vs), 2.0), [0, 1, 0, 1, 1, 0]),
    "refused": lambda vs: ct.linexpr_rows(
        LinExpr, np.zeros(2), np.array([0, 3, 4]), np.array([0, 1, 2, 9]), np.ones(4),
        objects(vs)),
}


@pytest.mark.parametrize("build", BUILDS.values(), ids=BUILDS.keys())
def test_reference_counts_stay_flat_over_repeated_builds(vs, build):
    def counts():
        return [sys.getrefcount(v) for v in vs]

    def run():
        try:
            return build(vs)
        except IndexError:
            return None

    run()
    before = counts()
    for _ in range(20):
        run()
    assert counts() == before


# ---- growing, assigning and copying cells -------------------------------------


def test_extending_keeps_the_list_objects_and_appends_in_order(vs):
    dst = LinExpr([1.0], [vs[0]]) + 2.0
    src = LinExpr([3.0, 4.0], [vs[1], vs[0]]) + 5.0
    coeffs, vars_ = dst.coeffs, dst.vars
    ct.extend_linexpr(LinExpr, dst, src)
    assert dst.coeffs is coeffs and dst.vars is vars_
    # The constant is the caller's.
    assert lin_terms(dst) == (2.0, [1.0, 3.0, 4.0], [vs[0], vs[1], vs[0]])
    assert lin_terms(src) == (5.0, [3.0, 4.0], [vs[1], vs[0]])


def test_extending_a_cell_by_itself_doubles_its_terms(vs):
    e = LinExpr([1.0, 2.0], [vs[0], vs[1]])
    ct.extend_linexpr(LinExpr, e, e)
    assert lin_terms(e) == (0.0, [1.0, 2.0, 1.0, 2.0], [vs[0], vs[1], vs[0], vs[1]])


def test_extending_reads_a_list_shared_with_the_target_as_it_was(vs):
    dst = LinExpr([1.0], [vs[0]])
    src = LinExpr()
    src.coeffs = [7.0]
    src.vars = dst.coeffs  # pathological, but the lists must stay parallel
    ct.extend_linexpr(LinExpr, dst, src)
    assert list(dst.coeffs) == [1.0, 7.0] and list(dst.vars) == [vs[0], 1.0]


def test_extending_quadratic_cells_joins_the_three_lists(vs):
    dst, src = vs[0] * vs[1] + vs[2], 2.0 * vs[3] * vs[4]
    ct.extend_quadexpr(QuadExpr, dst, src)
    assert (list(dst.coeffs), list(dst.vars1), list(dst.vars2)) == (
        [1.0, 2.0], [vs[0], vs[3]], [vs[1], vs[4]])
    assert lin_terms(dst.linexpr) == (0.0, [1.0], [vs[2]])


def test_extending_by_a_run_of_terms(vs):
    e = LinExpr(1.0, vs[0])
    coeffs = e.coeffs
    ct.extend_linear(LinExpr, e, np.array([2.0, 2.0]), objects(vs[1:3]))
    assert e.coeffs is coeffs
    assert lin_terms(e) == (0.0, [1.0, 2.0, 2.0], vs[:3])
    assert e.coeffs[1] is e.coeffs[2]


def test_single_terms_are_appended_to_every_list(vs):
    e = LinExpr(1.0, vs[0])
    ct.append_linear_term(LinExpr, e, 2.5, vs[1])
    assert lin_terms(e) == (0.0, [1.0, 2.5], vs[:2])
    q = QuadExpr()
    ct.append_quadratic_term(QuadExpr, q, 3.0, vs[2], vs[3])
    assert (list(q.coeffs), list(q.vars1), list(q.vars2)) == ([3.0], [vs[2]], [vs[3]])


@pytest.mark.parametrize("extend", [
    lambda bad, good: ct.extend_linexpr(LinExpr, good, bad),
    lambda bad, good: ct.extend_linexpr(LinExpr, bad, good),
    lambda bad, good: ct.extend_linear(LinExpr, bad, np.ones(1), objects([good])),
    lambda bad, good: ct.append_linear_term(LinExpr, bad, 1.0, good),
], ids=["uneven source", "uneven target", "run into uneven target", "append to uneven"])
def test_uneven_cells_are_refused_and_left_as_they_were(vs, extend):
    bad = LinExpr()
    bad.coeffs, bad.vars = [1.0, 2.0], [vs[0]]
    good = LinExpr(1.0, vs[1])
    with pytest.raises(ValueError, match="differ in length"):
        extend(bad, good)
    assert (list(bad.coeffs), list(bad.vars)) == ([1.0, 2.0], [vs[0]])
    assert lin_terms(good) == (0.0, [1.0], [vs[1]])


@pytest.mark.parametrize("call", [
    lambda: ct.extend_linexpr(LinExpr, LinExpr(), 3),
    lambda: ct.extend_quadexpr(QuadExpr, QuadExpr(), LinExpr()),
    lambda: ct.assign_linexpr(LinExpr, "x", LinExpr()),
    lambda: ct.copy_linexprs(LinExpr, objects([LinExpr(), None])),
], ids=["extend by int", "quadratic by linear", "assign to str", "copy None"])
def test_cells_of_another_type_are_refused(call):
    with pytest.raises(TypeError, match="expected (Lin|Quad)Expr"):
        call()


def test_sums_append_the_summands_terms_in_order_after_the_results_own(vs):
    results = objects([LinExpr(1.0, vs[0]) + 1.0, LinExpr()])
    summands = objects([LinExpr(2.0, vs[1]) + 0.5, LinExpr([3.0, 4.0], [vs[2], vs[1]]),
                        LinExpr(5.0, vs[3]) + 0.25])
    ct.sum_linexprs(LinExpr, results, summands, [1, 0, 1])
    assert lin_terms(results[0]) == (1.0, [1.0, 3.0, 4.0], [vs[0], vs[2], vs[1]])
    assert lin_terms(results[1]) == (0.75, [2.0, 5.0], [vs[1], vs[3]])
    assert lin_terms(summands[1]) == (0.0, [3.0, 4.0], [vs[2], vs[1]])
    lists = [l for e in [*results, *summands] for l in (e.coeffs, e.vars)]
    assert len({id(l) for l in lists}) == len(lists)


def test_a_result_cell_at_several_positions_gathers_the_summands_of_all(vs):
    shared = LinExpr(1.0, vs[0]) + 1.0
    results = objects([shared, LinExpr(), shared])
    summands = objects([LinExpr(2.0, vs[1]) + 0.5, LinExpr([3.0, 4.0], [vs[2], vs[1]]),
                        LinExpr(5.0, vs[3]) + 0.25, LinExpr(6.0, vs[4])])
    ct.sum_linexprs(LinExpr, results, summands, [2, 1, 0, 2])
    assert lin_terms(shared) == (1.75, [1.0, 2.0, 5.0, 6.0], [vs[0], vs[1], vs[3], vs[4]])
    assert lin_terms(results[1]) == (0.0, [3.0, 4.0], [vs[2], vs[1]])


def test_distinct_result_cells_held_elsewhere_are_summed_one_by_one(vs):
    cells = [LinExpr(1.0, vs[0]), LinExpr()]
    ct.sum_linexprs(LinExpr, objects(cells), objects([LinExpr(2.0, vs[1]), LinExpr(3.0, vs[2])]),
                    [1, 0])
    assert [lin_terms(c) for c in cells] == [(0.0, [1.0, 3.0], [vs[0], vs[2]]),
                                             (0.0, [2.0], [vs[1]])]


def uneven(vs):
    le = LinExpr([1.0, 2.0], [vs[0], vs[1]])
    le.vars = [vs[0]]
    return le


@pytest.mark.parametrize("summand, position, error", [
    (lambda vs: LinExpr(1.0, vs[0]), 2, IndexError),
    (lambda vs: LinExpr(1.0, vs[0]), -1, IndexError),
    (lambda vs: "not an expression", 0, TypeError),
    (uneven, 0, ValueError),
], ids=["past the results", "negative", "str", "uneven"])
def test_refused_sums_leave_the_results_as_they_were(vs, summand, position, error):
    results = objects([LinExpr(1.0, vs[0]) + 1.0, LinExpr()])
    with pytest.raises(error):
        ct.sum_linexprs(LinExpr, results, objects([LinExpr(2.0, vs[1]), summand(vs)]),
                        [1, position])
    assert lin_terms(results[0]) == (1.0, [1.0], [vs[0]])
    assert lin_terms(results[1]) == (0.0, [], [])


def test_assigning_copies_lists_constant_and_cont_ref(vs):
    inner = LinExpr(2.0, vs[2])
    src = LinExpr([1.0], [vs[0]]) + 4.0
    src.cont_ref = inner
    dst = LinExpr(3.0, vs[1])
    ct.assign_linexpr(LinExpr, dst, src)
    assert lin_terms(dst) == (4.0, [1.0], [vs[0]]) and dst.cont_ref is inner
    assert dst.coeffs is not src.coeffs and dst.vars is not src.vars
    plain = LinExpr()
    ct.assign_linexpr(LinExpr, dst, plain)
    assert lin_terms(dst) == (0.0, [], []) and dst.cont_ref is None


def test_copies_are_independent_cells_in_the_same_shape(vs):
    cells = ct.linexpr_rows(LinExpr, np.arange(4.0), np.array([0, 1, 2, 3, 5]),
                            np.array([0, 1, 2, 3, 4]), np.arange(1.0, 6.0), objects(vs))
    view = cells.reshape(2, 2).T  # not contiguous
    copies = ct.copy_linexprs(LinExpr, view)
    assert copies.shape == (2, 2)
    for c, s in zip(copies.flat, view.flat):
        assert c is not s and lin_terms(c) == lin_terms(s)
        assert c.coeffs is not s.coeffs and c.vars is not s.vars
    copies[0, 0].coeffs.append(9.0)
    assert list(view[0, 0].coeffs) == [1.0]


def test_a_cell_with_cont_ref_is_copied_by_its_own_copy(vs):
    e = LinExpr(1.0, vs[0])
    e.cont_ref = LinExpr(2.0, vs[1])
    (c,) = ct.copy_linexprs(LinExpr, objects([e]))
    assert c.cont_ref is None and lin_terms(c) == (0.0, [1.0, 2.0], [vs[0], vs[1]])


def test_quadratic_copies_copy_the_linear_part_too(vs):
    q = 2.0 * vs[0] * vs[1] + 3.0 * vs[2] + 1.0
    nested = QuadExpr(q)
    nested.linexpr.cont_ref = LinExpr(5.0, vs[3])
    copies = ct.copy_quadexprs(QuadExpr, LinExpr, objects([q, nested]))
    for c, s in zip(copies, [q, nested]):
        assert type(c) is QuadExpr and c is not s and c.linexpr is not s.linexpr
    assert (list(copies[0].coeffs), list(copies[0].vars1), list(copies[0].vars2)) == (
        [2.0], [vs[0]], [vs[1]])
    assert lin_terms(copies[0].linexpr) == (1.0, [3.0], [vs[2]])
    assert str(copies[1]) == str(nested)


# ---- 0-d wrapping, spans, broadcasting into a target, overlap -------------------


@pytest.mark.parametrize("make", [LinExpr, lambda: [1, 2], lambda: (3,), lambda: None],
                         ids=["LinExpr", "list", "tuple", "None"])
def test_one_object_is_wrapped_as_a_0d_array_never_as_a_sequence(make):
    obj = make()
    arr = ct.wrap_0d(obj)
    assert isinstance(arr, np.ndarray) and arr.dtype == object and arr.shape == ()
    assert arr[()] is obj


def test_contiguous_object_arrays_give_their_cells_as_one_span():
    arr = numbered((2, 3))
    assert ct.object_span(arr) == list(range(6))
    assert ct.object_span(np.ndarray((2,), dtype=object)) == [None, None]  # empty slots
    with pytest.raises(ValueError, match="C-contiguous"):
        ct.object_span(arr.T)


BROADCAST_INTO = [
    ((2, 3), (3,)), ((2, 3), (2, 1)), ((2, 3), ()), ((), ()), ((0, 3), (1,)),
    ((3,), (2, 3)), ((1,), (3,)), ((), (2,)), ((2, 1), (2, 3)), ((0,), (2, 1)),
    ((2, 3), (4,)), ((3,), (2, 4)), ((2, 3), (3, 3)),
]


@pytest.mark.parametrize("target, operand", BROADCAST_INTO)
def test_broadcasting_into_a_target_fails_as_numpy_does(target, operand):
    t, o = np.zeros(target, dtype=object), np.zeros(operand, dtype=object)
    try:
        np.nditer([t, o], flags=["refs_ok", "zerosize_ok"],
                  op_flags=[["readwrite", "no_broadcast"], ["readonly"]])
        expected = None
    except ValueError as e:
        expected = str(e)
    if expected is None:
        assert ct.check_broadcast_into(target, operand) is None
        return
    with pytest.raises(ValueError) as got:
        ct.check_broadcast_into(target, operand)
    assert str(got.value) == expected
    if expected.startswith("non-broadcastable output"):
        with pytest.raises(ValueError, match=expected.replace("(", r"\(").replace(")", r"\)")):
            t += o


OVERLAPS = {
    "slice": (lambda a: a[1:3], True),
    "every second, reversed": (lambda a: a[::-2], True),
    "transpose": (lambda a: a.T, True),
    "one row, 0-d kept": (lambda a: a[1, ...], True),
    "reshape": (lambda a: a.reshape(-1), True),
    "integer list": (lambda a: a[[0, 2]], False),
    "boolean mask": (lambda a: a[a != None], False),  # noqa: E711
    "column list, has a base": (lambda a: a[:, [0, 2]], False),
    "copy": (lambda a: a.copy(), False),
    "empty slice": (lambda a: a[2:2], False),
}


@pytest.mark.parametrize("derive, shares", OVERLAPS.values(), ids=OVERLAPS.keys())
def test_overlap_of_views_and_copies(derive, shares):
    parent = numbered((4, 3))
    child = derive(parent)
    assert ct.may_share_memory(parent, child) is shares
    assert ct.may_share_memory(child, parent) is shares
    assert shares == np.may_share_memory(parent, child)


@pytest.mark.parametrize("a, b, shares", [
    (lambda p: p[:2], lambda p: p[2:], False),
    (lambda p: p[::2], lambda p: p[1::2], True),  # interleaved: the bounds overlap
    (lambda p: p[0], lambda p: p[-1], False),
])
def test_overlap_of_two_views_of_one_parent_is_a_bounds_test(a, b, shares):
    parent = numbered((4, 3))
    assert ct.may_share_memory(a(parent), b(parent)) is shares
    assert shares == np.may_share_memory(a(parent), b(parent))
