"""MQuadExpr: matrix products with dense and sparse matrices on either side,
the quadratic function builder, indexing and item assignment, and quadratic
constraints through the model; values checked against NumPy on a set
solution."""

import numpy as np
import pytest
import scipy.sparse as sp

from arith_world import watch_handovers
from nltrees import nl_value
from quadforms import expected_value
from tarnexpy._arrayexpr import MLinExpr, MNLExpr, MQConstr, MQuadExpr, MVar
from tarnexpy._nucleus import QuadExpr

NVARS = 10


@pytest.fixture
def world(model):
    xs = [model.addVar(name=f"v{i}") for i in range(NVARS)]
    model.update()
    rng = np.random.default_rng(5)
    solution = rng.standard_normal(NVARS)
    model._setsolution("X", solution.tolist())
    arr = np.empty(NVARS, dtype=object)
    arr[:] = xs

    class World:
        def mvar(self, shape, start=0):
            n = int(np.prod(shape))
            return MVar(np.resize(np.roll(arr, -start), n).reshape(shape))

        def quad(self, shape, compact=None):
            compact = MQuadExpr._allows_compact(shape) if compact is None else compact
            x, y = self.mvar(shape), self.mvar(shape, start=3)
            q = MQuadExpr._from_mvar_times_mvar(x, y, force_full=not compact)
            q += 2.0 * self.mvar(shape, start=1) + 1.5
            return q

    w = World()
    w.model, w.solution, w.rng = model, solution, rng
    return w


MATRICES = {
    "dense": lambda a: a,
    "csr": sp.csr_matrix,
    "csc": sp.csc_matrix,
    "coo": sp.coo_matrix,
}


@pytest.mark.parametrize("fmt", MATRICES)
@pytest.mark.parametrize("shape, other, reflected, compact", [
    ((3,), (3, 2), False, False), ((2, 3), (3, 4), False, False), ((3,), (2, 3), True, False),
    ((2, 3), (4, 2), True, False), ((1,), (1, 1), False, True), ((1,), (1, 1), True, True),
    ((1,), (1, 3), False, False), ((3,), (3,), False, False),
])
def test_products_with_matrices_against_numpy(world, fmt, shape, other, reflected, compact):
    q = world.quad(shape)
    value = q.getValue()
    A = world.rng.integers(-2, 3, size=other).astype(float)
    A[0, ...] = 0.0  # entries that are not stored
    if fmt != "dense" and A.ndim < 2:
        return
    M = MATRICES[fmt](A)
    got = M @ q if reflected else q @ M
    expected = A @ value if reflected else value @ A
    assert type(got) is MQuadExpr and got.shape == np.shape(expected)
    assert got._is_compact is compact
    assert np.allclose(got.getValue(), expected)
    assert np.allclose(q.getValue(), value)
    assert np.allclose(expected_value(got, world.solution), expected)


def test_compact_product_scales_a_copy_of_the_part(world):
    q = world.quad((1,))
    (x, Q, y), = q._quadparts
    data = Q.data.copy()
    got = q @ np.array([[3.0]])
    assert np.array_equal(got._quadparts[0][1].data, 3.0 * data)
    assert np.array_equal(q._quadparts[0][1].data, data) and q._is_compact


@pytest.mark.parametrize("shape, other, result", [
    ((2, 3), (3, 0), (2, 0)), ((2, 0), (0, 4), (2, 4)), ((1,), (1, 0), (0,)),
])
def test_empty_products_are_zero_arrays(world, shape, other, result):
    q = world.quad(shape) if 0 not in shape else MQuadExpr._zeros_full(shape)
    got = q @ np.ones(other)
    assert got.shape == result and np.array_equal(got.getValue(), np.zeros(result))


def test_full_product_with_a_sparse_matrix_reads_only_its_entries(world):
    q = world.quad((2, 3))
    S = sp.random(3, 4, density=0.5, format="csr", random_state=1)
    by_sparse, by_dense = q @ S, q @ S.toarray()
    for a, b in zip(by_sparse._qearr.flat, by_dense._qearr.flat):
        assert str(a) == str(b)


def test_products_with_expressions_are_handed_over(world, monkeypatch):
    handed = watch_handovers(monkeypatch, "_from_mquadexpr")
    q, x = world.quad((3,)), world.mvar((3,))
    qv = q.getValue()
    for other, ov in ((x, x.X), (x * 2.0, 2.0 * x.X), (q, qv)):
        got = q @ other
        assert type(got) is MNLExpr and handed[-1].source is q
        assert np.allclose(nl_value(got), qv @ ov)
    got = x @ q
    assert type(got) is MNLExpr and handed[-1].source is q
    assert np.allclose(nl_value(got), x.X @ qv)
    for bad in (lambda: q @ 2.0, lambda: 2.0 @ q):
        with pytest.raises(TypeError):
            bad()


def test_products_that_do_not_fit_are_refused(world):
    q = world.quad((2, 3))
    with pytest.raises(ValueError):
        q @ np.ones((4, 5))


# ---- the quadratic function builder -------------------------------------------------------

@pytest.mark.parametrize("fmt", MATRICES)
@pytest.mark.parametrize("x_shape, y_shape, d_shape, compact", [
    ((4,), (4,), None, True), ((1, 4), (4,), None, True), ((4,), (4,), (3,), False),
    ((2, 4), (4, 3), None, False), ((3, 4), (4,), (2, 3), False),
])
def test_quadratic_function_against_numpy(world, fmt, x_shape, y_shape, d_shape, compact):
    Q = world.rng.integers(-2, 3, size=(4, 4)).astype(float)
    x, y, z = world.mvar(x_shape), world.mvar(y_shape, start=2), world.mvar((4,), start=5)
    c = np.arange(4.0)
    d = None if d_shape is None else world.rng.standard_normal(d_shape)
    q = MQuadExpr._from_quadfun(x, MATRICES[fmt](Q), y, c=c, z=z, d=d)
    expected = x.X @ Q @ y.X + c @ z.X + (0.0 if d is None else d)
    assert type(q) is MQuadExpr and q._is_compact is compact and q.shape == np.shape(expected)
    assert np.allclose(q.getValue(), expected)
    assert np.allclose(expected_value(q, world.solution), expected)
    if not compact:
        cells = list(q._qearr.flat)
        assert len({id(c) for c in cells}) == len(cells)


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_quadratic_function_owns_its_matrix(world, dtype):
    x = world.mvar((4,))
    Q = sp.coo_matrix(np.diag([1.0, 2.0, 3.0, 4.0]))
    Q.row, Q.col = Q.row.astype(dtype), Q.col.astype(dtype)
    q = MQuadExpr._from_quadfun(x, Q, x)
    value = q.getValue()
    Q.data[:] = 0.0
    assert np.allclose(q.getValue(), value) and np.isclose(value, x.X**2 @ [1, 2, 3, 4])


def test_quadratic_function_of_a_large_sparse_matrix_stays_sparse(world):
    n = 100_000
    x = world.mvar((2, 5))
    X = MVar(np.concatenate([x._vararr, np.tile(x._vararr, (1, n // 5 - 1))], axis=1))
    Q = sp.csr_matrix((np.array([1.0, 2.0]), np.array([0, n - 1]),
                       np.array([0] + [1] * (n - 1) + [2])),
                      shape=(n, n))
    q = MQuadExpr._from_quadfun(X, Q, X.T)  # dense would be 80 GB
    assert q.shape == (2, 2) and not q._is_compact
    assert [len(c.coeffs) for c in q._qearr.flat] == [2, 2, 2, 2]


def test_quadratic_function_shapes_without_elements(world):
    x = MVar(np.empty((1, 0), dtype=object))
    q = MQuadExpr._from_quadfun(x, np.zeros((0, 3)), world.mvar((3,)))
    assert q.shape == (1,) and q._is_compact and q._quadparts == []
    assert np.array_equal(q.getValue(), [0.0])
    x = MVar(np.empty((2, 0), dtype=object))
    q = MQuadExpr._from_quadfun(x, np.zeros((0, 0)), MVar(np.empty((0, 2), dtype=object)))
    assert q.shape == (2, 2) and all(type(c) is QuadExpr for c in q._qearr.flat)
    q = MQuadExpr._from_quadfun(world.mvar((3,)), np.eye(3), world.mvar((3,)), d=np.ones(0))
    assert q.shape == (0,) and q._quadparts == []


def test_quadratic_function_switch(world, set_keep_compact):
    x = world.mvar((3,))
    set_keep_compact(MQuadExpr, 2)
    assert MQuadExpr._from_quadfun(x, np.eye(3), x)._is_compact
    set_keep_compact(MQuadExpr, 0)
    assert not MQuadExpr._from_quadfun(x, np.eye(3), x)._is_compact
    with pytest.raises((TypeError, ValueError)):
        MQuadExpr._from_quadfun(x, np.eye(3), x, c=np.ones(3))  # c @ None


def test_malformed_sparse_matrix_is_refused(world):
    x = world.mvar((3,))
    Q = sp.coo_matrix(np.eye(3))
    Q.row[0] = 7
    with pytest.raises(ValueError):
        MQuadExpr._from_quadfun(x, Q, x)


# ---- indexing and item assignment ---------------------------------------------------------

def test_indexing_shares_views_and_copies_the_rest(world):
    q = world.quad((2, 3))
    view, single = q[0, 1:], q[1, 2]
    assert single.shape == () and single._qearr[()] is q._qearr[1, 2]
    assert view._qearr[0] is q._qearr[0, 1]
    for copied in (q[[0, 1], [0, 2]], q[np.array([True, False])], q[:, [0, 2]]):
        assert not any(c is d for c in copied._qearr.flat for d in q._qearr.flat)
    before = q[:, [0, 2]].getValue()
    advanced = q[:, [0, 2]]
    q *= 2.0
    assert np.allclose(advanced.getValue(), before)
    assert np.allclose(view.getValue(), q.getValue()[0, 1:])


def test_indexing_a_compact_expression_converts_it(world):
    q = world.quad((1, 1))
    value = q.getValue()
    assert np.allclose(q[0].getValue(), value[0]) and not q._is_compact


def test_assignments_against_numpy(world):
    q = world.quad((4,), compact=False)
    value = q.getValue()
    x = world.mvar((4,), start=4)
    qe = 2.0 * x._vararr[0] * x._vararr[1] + 1.0
    compact = world.quad(())
    cells = list(q._qearr.flat)
    q[0] = 2.0
    q[1:3] = x[1:3]
    q[3] = qe
    value[0], value[1:3], value[3] = 2.0, x.X[1:3], qe.getValue()
    assert np.allclose(q.getValue(), value)
    q[2] = compact
    value[2] = compact.getValue()
    assert np.allclose(q.getValue(), value) and compact._is_compact
    q[...] = q
    q[[0, 1]] = [1.0, 2.0]
    value[:2] = [1.0, 2.0]
    assert np.allclose(q.getValue(), value) and list(q._qearr.flat) == cells
    qe *= 3.0
    assert np.allclose(q.getValue(), value)


def test_refused_assignments_leave_the_expression(world):
    q = world.quad((3,), compact=False)
    value = q.getValue()
    with pytest.raises(ValueError, match="Cannot assign <class 'dict'> to MQuadExpr") as info:
        q[0] = {}
    assert info.value.__context__ is not None
    with pytest.raises(ValueError):
        q[:2] = world.mvar((3,))
    with pytest.raises(ValueError):
        q[:2] = world.quad((3,))
    assert np.allclose(q.getValue(), value)

    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        q[0] = [Interrupting()]


def test_assignments_to_empty_selections_do_nothing(world):
    q = world.quad((3,), compact=False)
    value = q.getValue()
    q[1:1] = 5.0
    q[[]] = world.quad(())
    assert np.allclose(q.getValue(), value)
    empty = MQuadExpr._zeros_full((0,))
    empty.clear()
    assert empty.shape == (0,)


# ---- constraints and the linear classes -----------------------------------------------------

def test_quadratic_constraints_enter_the_model(world):
    x, m = world.mvar((3,)), world.model
    Q = sp.csr_matrix(np.eye(3))
    e = x * 2.0 + 1.0
    cases = [(x @ Q @ x <= 1.0, (), [1.0]), (x * x + 2.0 <= np.arange(3.0), (3,), [-2, -1, 0]),
             (x * x >= e, (3,), [1, 1, 1]), (e <= x * x, (3,), [-1, -1, -1])]
    before = len(m.quadraticConstraints())
    for tc, shape, rhs in cases:
        c = m.addConstr(tc, name="q")
        assert type(c) is MQConstr and c.shape == shape
        m.update()
        assert np.allclose(c.QCRHS, np.reshape(rhs, shape))
    assert len(m.quadraticConstraints()) == before + 10


@pytest.mark.parametrize("form", ["compact", "full"])
def test_linear_operands_hand_over_to_quadratic_arrays(world, form):
    x = world.mvar((3,))
    e = MLinExpr._from_mvar(x, force_full=(form == "full")) + 1.0
    q = world.quad((3,))
    ev, qv = e.getValue(), q.getValue()
    for got, expected in ((e + q, ev + qv), (e - q, ev - qv), (q - e, qv - ev), (e * e, ev * ev),
                          (x * x, x.X ** 2), (x ** 2, x.X ** 2), (e ** 2, ev ** 2),
                          (x @ x, x.X @ x.X), (e @ e, ev @ ev)):
        assert type(got) is MQuadExpr and np.allclose(got.getValue(), expected)
    target = e
    target += q
    assert type(target) is MQuadExpr and np.allclose(target.getValue(), ev + qv)
