"""Reading MQuadExpr objects in the tests: the quadratic coefficients of
every element straight from the quad parts or the cells, and the value they
give under a solution, computed with NumPy.

    from quadforms import quad_coeffs, expected_value
"""

import numpy as np

__all__ = ["quad_coeffs", "expected_value"]


def quad_coeffs(q, nvars):
    """An array of shape q.shape + (nvars, nvars) whose entry [..., i, j] sums
    the coefficients of the terms v_i * v_j of that element (variables by
    model index). Compact: read from the parts, entries as stored; full: from
    the cells, whose own linear parts must be empty. Nothing is changed."""
    shape = q.shape
    coeffs = np.zeros((int(np.prod(shape)), nvars, nvars))
    if q._quadparts is not None:
        for x, Q, y in q._quadparts:
            np.add.at(coeffs, (0, x._idxarr()[Q.row], y._idxarr()[Q.col]), Q.data)
    else:
        for k, cell in enumerate(q._qearr.flat):
            assert cell.cont_ref is None
            linear = cell.getLinExpr()
            assert (linear.constant, linear.coeffs) == (0.0, [])
            for c, v1, v2 in zip(cell.coeffs, cell.vars1, cell.vars2):
                coeffs[k, v1._colno, v2._colno] += c
    return coeffs.reshape(shape + (nvars, nvars))


def expected_value(q, solution):
    """The value of every element of q under `solution` (one value per model
    variable): its quadratic terms as quad_coeffs reads them, plus the value
    of its linear part."""
    solution = np.asarray(solution, dtype=float)
    coeffs = quad_coeffs(q, len(solution))
    quadratic = np.einsum("...ij,i,j->...", coeffs, solution, solution)
    return quadratic + q._ndle.getValue()


# The parts of MQuadExpr that hand work to MLinExpr's in-place addition or
# sum run once those are part of MLinExpr.
