"""MVar shape operations and indexing: results hold the very Var objects of
the parent, views where NumPy gives views, and never write into an array."""

import numpy as np
import pytest

import tarnexpy as tx
from tarnexpy._arrayexpr import MVar

# numpy.exceptions came with NumPy 1.25; NumPy 2 keeps AxisError only there.
AxisError = getattr(np, "exceptions", np).AxisError


@pytest.fixture(scope="module")
def model():
    m = tx.Model()
    yield m
    m.dispose()


@pytest.fixture(scope="module")
def pool(model):
    vs = [model.addVar(name=f"p{i}") for i in range(24)]
    model.update()
    arr = np.empty(len(vs), dtype=object)
    arr[:] = vs
    return arr


def handle(pool, shape):
    n = int(np.prod(shape))
    return MVar(pool[:n].copy().reshape(shape))


def same_cells(x, expected):
    return x._vararr.shape == expected.shape and all(
        a is b for a, b in zip(x._vararr.flat, expected.flat)
    )


# operation, applied to a handle and to its array alike; whether the result
# shares memory with the parent.
OPERATIONS = [
    ("T", lambda x: x.T, lambda a: a.T, True),
    ("transpose", lambda x: x.transpose(), lambda a: a.transpose(), True),
    ("reshape-C", lambda x: x.reshape(-1), lambda a: a.reshape(-1), True),
    ("reshape-tuple", lambda x: x.reshape((3, 2)), lambda a: a.reshape((3, 2)), True),
    ("reshape-F", lambda x: x.reshape(-1, order="F"), lambda a: a.reshape(-1, order="F"), False),
    ("diagonal", lambda x: x.diagonal(), lambda a: a.diagonal(), False),
    ("diagonal-1", lambda x: x.diagonal(1), lambda a: a.diagonal(1), False),
    ("row", lambda x: x[0], lambda a: a[0], True),
    ("slice", lambda x: x[:, 1:], lambda a: a[:, 1:], True),
    ("newaxis", lambda x: x[None], lambda a: a[None], True),
    ("ellipsis-cell", lambda x: x[0, 1, ...], lambda a: a[0, 1, ...], True),
    ("fancy", lambda x: x[[1, 0]], lambda a: a[[1, 0]], False),
    ("mask", lambda x: x[np.array([True, False])], lambda a: a[np.array([True, False])], False),
    ("squeeze-axis", lambda x: x[:1]._squeeze(axis=0), lambda a: a[:1].squeeze(axis=0), True),
]


@pytest.mark.parametrize("op, on_mvar, on_array, shares", OPERATIONS,
                         ids=[o[0] for o in OPERATIONS])
def test_operation_on_2x3(pool, op, on_mvar, on_array, shares):
    x = handle(pool, (2, 3))
    before = x._vararr.copy()
    y = on_mvar(x)
    assert type(y) is MVar
    assert same_cells(y, on_array(x._vararr))
    assert np.shares_memory(y._vararr, x._vararr) == shares
    assert y._vararr.flags.writeable
    assert y._cmodel is x._cmodel
    assert all(a is b for a, b in zip(x._vararr.flat, before.flat))


def test_single_cell_selection_is_a_new_0d_handle(pool):
    x = handle(pool, (2, 3))
    y = x[0, 1]
    assert y.shape == () and y.item() is x._vararr[0, 1]
    assert not np.shares_memory(y._vararr, x._vararr)
    z = x[1][2]
    assert z.item() is x._vararr[1, 2]


@pytest.mark.parametrize(
    "shape, key, shares",
    [((), (), False), ((), ..., True), ((4,), 2, False), ((4,), slice(1, 2), True)],
)
def test_zero_and_one_dimensional_keys(pool, shape, key, shares):
    x = handle(pool, shape)
    y = x[key]
    assert same_cells(y, np.asarray(x._vararr[key], dtype=object))
    assert np.shares_memory(y._vararr, x._vararr) == shares


@pytest.mark.parametrize("shape", [(), (4,), (2, 3), (4, 1), (2, 3, 4), (0, 3)])
def test_transpose_over_shapes(pool, shape):
    x = handle(pool, shape)
    y = x.T
    assert y is not x and y.shape == shape[::-1]
    assert same_cells(y, x._vararr.T)


def test_non_contiguous_handle_keeps_logical_order(pool):
    x = handle(pool, (4, 6))[::2, ::-3]
    assert not x._vararr.flags.c_contiguous
    assert same_cells(x.reshape(-1), x._vararr.reshape(-1))
    assert same_cells(x.T.reshape(-1, order="F"), x._vararr.T.reshape(-1, order="F"))
    assert x.T._cmodel is x._vararr[0, 0]._cmodel


def test_reshape_order_is_keyword_only(pool):
    x = handle(pool, (2, 2))
    assert [c for c in x.reshape(-1, order="F")._vararr] == [
        x._vararr[0, 0], x._vararr[1, 0], x._vararr[0, 1], x._vararr[1, 1]]
    y = handle(pool, (6,))
    assert y.reshape(6).shape == (6,) and y.reshape(2, 3).shape == (2, 3)
    with pytest.raises(TypeError):
        y.reshape((2, 3), "F")  # "F" joins the shape arguments
    with pytest.raises(ValueError):
        y.reshape(5)
    with pytest.raises(TypeError):
        y.reshape()


@pytest.mark.parametrize(
    "shape, args, result_shape",
    [((3, 3), (), (3,)), ((3, 3), (1,), (2,)), ((3, 3), (-2,), (1,)), ((2, 3, 4), (), (4, 2))],
)
def test_diagonal_shapes(pool, shape, args, result_shape):
    x = handle(pool, shape)
    y = x.diagonal(*args)
    assert y.shape == result_shape and same_cells(y, x._vararr.diagonal(*args))


def test_diagonal_by_keyword_and_anti_diagonal(pool):
    x = handle(pool, (3, 3))
    assert same_cells(x.diagonal(offset=0, axis1=1, axis2=0), x._vararr.diagonal(0, 1, 0))
    assert same_cells(x[:, ::-1].diagonal(), x._vararr[:, ::-1].diagonal())


@pytest.mark.parametrize(
    "shape, call, error",
    [
        ((4,), lambda x: x.diagonal(), ValueError),
        ((2, 3), lambda x: x.diagonal(0, 1, 1), ValueError),
        ((1, 3, 1), lambda x: x._squeeze(axis=1), ValueError),
        ((1, 3), lambda x: x._squeeze(axis=5), AxisError),
        ((2, 3), lambda x: x[5], IndexError),
        ((2, 3), lambda x: x[0, 0, 0], IndexError),
    ],
)
def test_numpy_errors_pass_through(pool, shape, call, error):
    with pytest.raises(error):
        call(handle(pool, shape))


@pytest.mark.parametrize(
    "shape, axis, result", [((1, 3, 1), None, (3,)), ((1, 3, 1), 0, (3, 1)), ((1,), None, ())]
)
def test_squeeze(pool, shape, axis, result):
    assert handle(pool, shape)._squeeze(axis).shape == result


def test_empty_selection_has_no_model(pool):
    y = handle(pool, (4,))[0:0]
    assert y.size == 0 and y._cmodel is None
