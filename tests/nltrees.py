"""Reading nonlinear expressions in tests: the value of an expression tree on
the stand-in solution (each variable at its X), cell by cell for an MNLExpr,
and the structure of a tree as nested tuples.

    from nltrees import tree_value, nl_value, shape_of, make_mnlexpr, make_mquadexpr
"""

import numpy as np

__all__ = ["tree_value", "nl_value", "shape_of", "make_mnlexpr", "make_mquadexpr"]

_NODES = {
    "plus": lambda *args: np.sum(args, dtype=float),
    "minus": np.subtract,
    "multiply": np.multiply,
    "divide": np.divide,
    "pow": np.power,
    "square": np.square,
    "uminus": np.negative,
}


def tree_value(tree):
    """The value of a tree, as a float64 (inf or nan past a division by 0)."""
    if tree.op == "const":
        return np.float64(tree.value)
    if tree.op == "var":
        return np.float64(tree.value.X)
    with np.errstate(all="ignore"):
        return np.float64(_NODES[tree.op](*(tree_value(c) for c in tree.children)))


def nl_value(f):
    """The values of the cells of an MNLExpr, an array of its shape."""
    cells = [tree_value(cell._root) for cell in f._nlearr.flat]
    return np.array(cells, dtype=float).reshape(f.shape)


def shape_of(tree):
    """A tree as nested tuples: (op, children...) for a node, ("const", v)
    and ("var", Var) for the leaves."""
    if tree.op in ("const", "var"):
        return (tree.op, tree.value)
    return (tree.op,) + tuple(shape_of(c) for c in tree.children)


def make_mnlexpr(world, shape):
    """An MNLExpr of cells (divide v c) over variables v of an arith_world
    World and constants c, and its value."""
    from tarnexpy._arrayexpr import MNLExpr
    from tarnexpy._nucleus import NLExpr, _ExprTree as T

    picked = world.picks(shape)
    divisors = np.asarray(world.rng.integers(1, 5, size=shape) / 2.0)
    cells = np.empty(picked.shape, dtype=object)
    for pos in np.ndindex(*picked.shape):
        tree = T._from_divide(T._from_var(world.vars[picked[pos]]),
                              T._from_constant(float(divisors[pos])))
        cells[pos] = NLExpr(tree)
    return MNLExpr(cells), world.values[picked] / divisors


def make_mquadexpr(world, shape, compact=False):
    """An MQuadExpr over the variables of a World, and its value: full, or
    compact (one part x^T Q y over a linear part) for a shape that allows it."""
    import scipy.sparse as sp

    from tarnexpy._arrayexpr import MQuadExpr

    if compact:
        ndle, value = world.compact(shape)
        (x, xv), (y, yv) = world.mvar((2,)), world.mvar((3,))
        Q = sp.coo_matrix(np.array([[1.0, 0.0, -2.0], [0.5, 0.0, 0.0]]))
        return (MQuadExpr(quadparts=[(x, Q, y)], ndle=ndle),
                value + xv @ Q.toarray() @ yv)
    ndle, value = world.full(shape)
    qearr = np.empty(shape, dtype=object)
    value = np.array(value, dtype=float)
    for pos in np.ndindex(*shape):
        (u, a), (v, b) = world.var(), world.var()
        qearr[pos] = 1.5 * u * v - 0.5 * u * u
        value[pos] += 1.5 * a * b - 0.5 * a * a
    return MQuadExpr(qearr=qearr, ndle=ndle), value
