"""An optional attribute whose lookup fails with anything but AttributeError
(a property that raises, say) makes the operation fail with that error, as
Python's hasattr() does, on every Python version: it is neither taken for an
absent attribute nor reported as unraisable."""

import math
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
from tarnexpy import _toolbox as tb


class Refused(Exception):
    pass


def raising(cls, name, *args, times=math.inf):
    """An instance of a subclass of cls whose attribute `name` raises at its
    first `times` lookups once the instance is made."""

    class Raising(cls):
        def __getattribute__(self, attr):
            if attr == name:
                own = object.__getattribute__(self, "__dict__")
                if own.get("_raises", 0) > 0:
                    own["_raises"] -= 1
                    raise Refused(name)
            return super().__getattribute__(attr)

    obj = Raising(*args)
    obj.__dict__["_raises"] = times
    return obj


class RaisingToList:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return 1.0

    @property
    def tolist(self):
        raise Refused("tolist")


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


# The first lookup of a COO matrix's coordinates: `coords` where SciPy keeps
# them there, else `row`.
COO_COORDINATES = "coords" if isinstance(getattr(sp.coo_matrix, "row", None), property) else "row"


# Each sparse row raises at the first lookup only, which is the one read of
# the operand: code that took the error for a missing attribute would go on
# and succeed with the later lookups.
@pytest.mark.parametrize("operation", [
    lambda m, x: raising(sp.coo_matrix, COO_COORDINATES, np.eye(2), times=1) @ x,
    # The stored shape, an optional attribute.
    lambda m, x: raising(sp.csr_matrix, "_shape", np.eye(2), times=1) @ x,
    lambda m, x: tx.MQuadExpr._from_quadfun(
        x, raising(sp.csr_matrix, "_shape", np.eye(2), times=1), x),
    lambda m, x: tb._sparse_right_matmul_kernel(
        np.array([1.0, 2.0], dtype=object), raising(sp.csr_matrix, "indices", np.eye(2), times=1),
        f_multiply=lambda a, b: a, f_sum=sum),
    lambda m, x: tx.LinExpr(RaisingToList(), [x[0].item(), x[1].item()]),
    lambda m, x: m._setsolution("X", RaisingToList()),
], ids=["sparse-coords", "sparse-stored-shape", "sparse-stored-shape-quadratic",
        "sparse-conversion", "linexpr-coefficients", "solution-values"])
def test_a_raising_lookup_fails_the_operation(model, unraisable, operation):
    x = model.addMVar(2)
    model.update()
    with pytest.raises(Refused):
        operation(model, x)
    assert unraisable == []
