"""Shared fixtures of the MVar tests (tests/test_mvar_*.py)."""

import numpy as np
import pytest

import tarnexpy as tx


@pytest.fixture
def mvar_model():
    """A model of its own, disposed after the test."""
    m = tx.Model()
    yield m
    m.dispose()


@pytest.fixture
def make_mvar(mvar_model):
    """make_mvar(shape, update=True): an MVar of that shape over new
    variables x0, x1, ... of `mvar_model`, in C order."""
    from tarnexpy._arrayexpr import MVar

    def make(shape, update=True):
        n = int(np.prod(shape))
        arr = np.empty(n, dtype=object)
        arr[:] = [mvar_model.addVar(name=f"x{i}") for i in range(n)]
        if update:
            mvar_model.update()
        return MVar(arr.reshape(shape))

    return make
