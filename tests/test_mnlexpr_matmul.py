"""MNLExpr: matrix products with dense and sparse operands on either side.
Each term is one product node, each cell one sum node over its terms (a
single term stands for itself); a sparse matrix's stored entries become
constant leaves, and an entry equal to 1 costs no node."""

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy._arrayexpr as ax
import tarnexpy._toolbox as tb
from arith_world import World
from nltrees import make_mnlexpr, make_mquadexpr, nl_value, shape_of
from tarnexpy._arrayexpr import MNLExpr
from tarnexpy._nucleus import NLExpr


@pytest.fixture(scope="module")
def world():
    w = World()
    yield w
    w.dispose()


def roots(f):
    return np.vectorize(lambda c: c._root, otypes=[object])(f._nlearr)


def const(v):
    return ("const", v)


def test_dense_products_pair_cells_in_product_order(world):
    f, fvalue = make_mnlexpr(world, (2, 3))
    A = np.arange(6.0).reshape(3, 2)
    t = roots(f)
    right, left = f @ A, A.T @ f.__class__(f._nlearr.T.copy())
    for got in (right, left):
        assert type(got) is MNLExpr and got.shape == (2, 2)
    for i in range(2):
        for j in range(2):
            assert shape_of(right._nlearr[i, j]._root) == (
                "plus", *(("multiply", shape_of(t[i, k]), const(A[k, j])) for k in range(3)))
            assert shape_of(left._nlearr[j, i]._root) == (
                "plus", *(("multiply", const(A[k, j]), shape_of(t[i, k])) for k in range(3)))
            assert right._nlearr[i, j]._root.children[0].children[0] is t[i, 0]
    assert np.allclose(nl_value(right), fvalue @ A)


def test_products_of_two_nonlinear_arrays_share_both_operands_trees(world):
    f, fvalue = make_mnlexpr(world, (3,))
    g, gvalue = make_mnlexpr(world, (3,))
    got = f @ g
    assert got.shape == () and np.isclose(nl_value(got), fvalue @ gvalue)
    terms = got._nlearr.item()._root.children
    assert all(term.children == (a, b) for term, a, b in zip(terms, roots(f), roots(g)))


@pytest.mark.parametrize("fshape, ashape, node", [
    ((2, 1), (1, 3), "multiply"),  # one term: the product node itself
    ((2, 0), (0, 3), "plus"),  # none: an empty sum
], ids=["one-term", "no-term"])
def test_cells_of_one_term_or_none(world, fshape, ashape, node):
    f, _ = make_mnlexpr(world, fshape)
    got = f @ np.ones(ashape)
    assert got.shape == (2, 3)
    assert all(type(c) is NLExpr and c._root.op == node for c in got._nlearr.flat)
    if node == "plus":
        assert all(c._root.children == () for c in got._nlearr.flat)


@pytest.mark.parametrize("kind", ["mvar", "compact", "full", "mquadexpr", "ndarray"])
def test_every_array_kind_multiplies_on_either_side(world, kind):
    f, fvalue = make_mnlexpr(world, (3, 3))
    if kind == "mquadexpr":
        other, value = make_mquadexpr(world, (3,))
    else:
        other, value = world.make(kind, (3,))
    for got, expected in ((f @ other, fvalue @ value), (other @ f, value @ fvalue)):
        assert type(got) is MNLExpr and got.shape == (3,)
        assert np.allclose(nl_value(got), expected)


SPARSE_FORMATS = ["csr_matrix", "csc_matrix", "coo_matrix", "csr_array"]


@pytest.mark.parametrize("fmt", SPARSE_FORMATS)
def test_sparse_entries_become_constant_leaves_and_ones_cost_nothing(world, fmt):
    S = getattr(sp, fmt)(np.array([[3.0, 0.0, 1.0], [0.0, 0.0, 0.0]]))
    f, fvalue = make_mnlexpr(world, (3,))
    t = roots(f)
    left = S @ f
    assert left.shape == (2,)
    assert shape_of(left._nlearr[0]._root) == (
        "plus", ("multiply", const(3.0), shape_of(t[0])), shape_of(t[2]))
    assert left._nlearr[0]._root.children[1] is t[2]
    assert shape_of(left._nlearr[1]._root) == ("plus",)
    right = f @ S.T
    assert shape_of(right._nlearr[0]._root) == shape_of(left._nlearr[0]._root)
    assert np.allclose(nl_value(left), S.toarray() @ fvalue)


def test_an_identity_matrix_wraps_the_operands_own_trees(world):
    f, _ = make_mnlexpr(world, (4,))
    for got in (sp.eye(4, format="csr") @ f, f @ sp.eye(4, format="csc")):
        assert all(c._root is r for c, r in zip(got._nlearr, roots(f)))
        assert all(c is not d for c, d in zip(got._nlearr, f._nlearr))


def test_integer_entries_reach_the_leaves_as_integers(world):
    f, _ = make_mnlexpr(world, (2,))
    got = sp.csr_matrix(np.array([[2, 1]])) @ f
    (cell,) = got._nlearr
    assert cell._root.children[0].children[0].value == 2
    assert type(cell._root.children[0].children[0].value) is int
    assert cell._root.children[1] is f._nlearr[1]._root


def random_sparse(rng, shape, fmt):
    """Duplicates, stored zeros, unsorted indices and ones included."""
    n = 12
    rows, cols = rng.integers(shape[0], size=n), rng.integers(shape[1], size=n)
    data = rng.choice([0.0, 1.0, 2.5, -1.0], size=n)
    coo = sp.coo_matrix((data, (rows, cols)), shape=shape)
    if fmt == "coo":
        return coo
    m = coo.tocsr() if fmt == "csr" else coo.tocsc()
    m.indices = m.indices[::-1].copy() if m.nnz else m.indices  # an order of its own
    m.has_sorted_indices = False
    return getattr(sp, f"{fmt}_matrix")((m.data[::-1].copy(), m.indices, m.indptr), shape=shape)


@pytest.fixture
def kernel_spy(monkeypatch):
    """install(bind_toolbox): wraps the three kernels bound in the module,
    counting their calls; `bind_toolbox` also rebinds _toolbox's own names
    to the wrappers, which then count as the toolbox's kernels."""
    names = ("_dense_matmul_kernel", "_sparse_left_matmul_kernel", "_sparse_right_matmul_kernel")
    real = {name: getattr(tb, name) for name in names}
    calls = []

    def install(bind_toolbox):
        for name in names:
            def spy(*args, _name=name, **kwargs):
                calls.append(_name)
                return real[_name](*args, **kwargs)

            monkeypatch.setattr(ax, name, spy)
            monkeypatch.setattr(tb, name, spy if bind_toolbox else real[name])
        calls.clear()
        return calls

    return install


@pytest.mark.parametrize("fshape", [(5,), (5, 2), (3, 5, 2)], ids=str)
@pytest.mark.parametrize("fmt", ["csr", "csc", "coo"])
def test_native_products_equal_the_kernels_products(world, kernel_spy, fmt, fshape):
    rng = np.random.default_rng(3)
    f, _ = make_mnlexpr(world, fshape)
    S, St = random_sparse(rng, (4, 5), fmt), random_sparse(rng, (fshape[-1], 3), fmt)
    A = rng.integers(-2, 3, size=(4, 5)).astype(float)
    At = rng.integers(-2, 3, size=(fshape[-1], 3)).astype(float)
    products = [lambda: S @ f, lambda: f @ St, lambda: A @ f, lambda: f @ At]

    def trees():
        return [[shape_of(c._root) for c in p()._nlearr.flat] for p in products]

    native = trees()
    calls = kernel_spy(bind_toolbox=True)
    assert trees() == native and calls == []  # the toolbox's own kernels: made here
    calls = kernel_spy(bind_toolbox=False)
    assert trees() == native and len(calls) == len(products)


@pytest.mark.parametrize("other", [[1.0, 2.0, 3.0], 2.0, None, "x"], ids=str)
def test_other_operands_are_declined(world, other):
    f, _ = make_mnlexpr(world, (3,))
    assert f.__matmul__(other) is NotImplemented and f.__rmatmul__(other) is NotImplemented
    with pytest.raises(TypeError):
        f @ other
    with pytest.raises(TypeError):
        other @ f


def test_scalar_expressions_are_declined(world):
    f, _ = make_mnlexpr(world, (3,))
    v = world.vars[0]
    for other in (v, NLExpr._from_var(v)):
        assert f.__matmul__(other) is NotImplemented and f.__rmatmul__(other) is NotImplemented
    assert f.__rmatmul__(f) is NotImplemented


@pytest.mark.parametrize("make_other", [
    lambda: np.ones((4, 2)), lambda: sp.csr_matrix(np.ones((4, 2))), lambda: np.array(1.0),
], ids=["dense", "sparse", "0-d"])
def test_operands_that_do_not_fit_are_refused_by_the_kernels(world, make_other):
    f, _ = make_mnlexpr(world, (3,))
    with pytest.raises(ValueError):
        f @ make_other()


def test_malformed_sparse_operands_are_refused(world):
    f, _ = make_mnlexpr(world, (3,))
    S = sp.csr_matrix(np.eye(3))
    S.indices[1] = 7
    for product in (lambda: S @ f, lambda: f @ S):
        with pytest.raises(ValueError):
            product()
