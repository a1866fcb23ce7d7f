"""Shared fixtures of the array class tests (tests/test_mvar_*.py,
tests/test_mlinexpr_*.py)."""

import numpy as np
import pytest

import tarnexpy as tx


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "scipy_expresses(feature): skip unless the installed SciPy can build "
        "it (tests/scipy_features.py)")


def pytest_runtest_setup(item):
    from scipy_features import require_scipy

    for mark in item.iter_markers("scipy_expresses"):
        require_scipy(*mark.args)


@pytest.fixture
def model():
    """A model of its own, disposed after the test."""
    m = tx.Model()
    yield m
    m.dispose()


@pytest.fixture
def make_mvar(model):
    """make_mvar(shape, update=True): an MVar of that shape over new
    variables x0, x1, ... of `model`, in C order."""
    from tarnexpy._arrayexpr import MVar

    def make(shape, update=True):
        n = int(np.prod(shape))
        arr = np.empty(n, dtype=object)
        arr[:] = [model.addVar(name=f"x{i}") for i in range(n)]
        if update:
            model.update()
        return MVar(arr.reshape(shape))

    return make


@pytest.fixture
def dense_value():
    """dense_value(e, nvars): the value of an MLinExpr as NumPy arrays, a
    coefficient array of shape e.shape + (nvars,) over the variables' model
    indices and a constant array of e.shape. A compact expression is read
    from its parts, a full one from its cells; neither is changed."""

    def value(e, nvars):
        shape = e.shape
        size = int(np.prod(shape))
        coeffs = np.zeros((size, nvars))
        if e._matmulparts is not None:
            for A, x in e._matmulparts:
                coo = A.tocoo()  # entries as stored, duplicates kept
                np.add.at(coeffs, (coo.row, x._idxarr()[coo.col]), coo.data)
            constants = np.array(e._const, dtype=float)
        else:
            constants = np.empty(size)
            for k, cell in enumerate(e._learr.flat):
                assert cell.cont_ref is None
                for c, v in zip(cell.coeffs, cell.vars):
                    coeffs[k, v._colno] += c
                constants[k] = cell.constant
        return coeffs.reshape(shape + (nvars,)), constants.reshape(shape)

    return value


@pytest.fixture(scope="module")
def six_solved_vars():
    """Six updated variables v0..v5 of a model of their own, each of value
    1.0 in its solution, and a 1-D object array of them; shared by the tests
    of one module."""
    m = tx.Model()
    vs = [m.addVar(name=f"v{i}") for i in range(6)]
    m.update()
    m._setsolution("X", [1.0] * 6)
    arr = np.empty(6, dtype=object)
    arr[:] = vs
    yield vs, arr
    m.dispose()


@pytest.fixture
def set_keep_compact():
    """set_keep_compact(cls, value): sets the class attribute _keep_compact
    of an expression class for one test; every class set is restored after."""
    saved = {}

    def set_switch(cls, value):
        saved.setdefault(cls, vars(cls)["_keep_compact"])
        cls._keep_compact = value

    yield set_switch
    for cls, value in saved.items():
        cls._keep_compact = value
