"""What the installed SciPy can express, probed by building it, and the one
way tests skip what it cannot.

Older SciPy releases (the package accepts them, see pyproject.toml) lack some
objects the tests build: a one-dimensional sparse array, a sparse array that
is not also a sparse matrix. A test or a parameter set that needs one says so
with the marker

    @pytest.mark.scipy_expresses("1d sparse arrays")
    pytest.param(..., marks=pytest.mark.scipy_expresses("1d sparse arrays"))

and is skipped where the installed SciPy cannot build it (conftest.py reads
the marker); a test that learns the need only as it runs calls
`require_scipy(feature)`. An object that the installed SciPy may refuse to
build is built inside the test, not at collection.
"""

import functools

import numpy as np
import pytest
import scipy
import scipy.sparse as sp


def _one_dimensional(build):
    try:
        return build(np.ones(2)).shape == (2,)
    except (TypeError, ValueError):  # refused, or made two-dimensional
        return False


FEATURES = {
    # csr_array and coo_array of a vector keep its one dimension
    "1d sparse arrays": lambda: all(_one_dimensional(b) for b in (sp.csr_array, sp.coo_array)),
    # a sparse array is no instance of the sparse matrix classes
    "sparse arrays apart from matrices": lambda: not isinstance(
        sp.csr_array(np.eye(1)), sp.csr_matrix),
}


@functools.cache
def scipy_expresses(feature):
    if feature not in FEATURES:
        raise KeyError(f"unknown SciPy feature {feature!r}; known: {sorted(FEATURES)}")
    return FEATURES[feature]()


def require_scipy(feature):
    """Skips the running test unless the installed SciPy expresses `feature`."""
    if not scipy_expresses(feature):
        pytest.skip(f"SciPy {scipy.__version__} cannot express {feature}")


def set_coo_index(m, **arrays):
    """Sets the row and/or col arrays of a COO matrix as given, of any length
    and type."""
    if not hasattr(m, "coords"):  # older SciPy: plain attributes
        for name, value in arrays.items():
            setattr(m, name, value)
        return
    # Newer SciPy: the row and col setters would cast to the old type.
    row, col = m.coords
    m.coords = (arrays.get("row", row), arrays.get("col", col))


def set_dok_entry(m, key, value):
    """Stores value at key in a DOK matrix as its own dictionary holds it,
    past the setter's checks."""
    store = m._dict if hasattr(m, "_dict") else m  # older SciPy: a dict subclass
    dict.__setitem__(store, key, value)
