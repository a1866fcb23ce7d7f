"""Reading nonlinear expressions in tests: the value of an expression tree on
the stand-in solution (each variable at its X), cell by cell for an MNLExpr,
and the structure of a tree as nested tuples.

    from nltrees import tree_value, nl_value, shape_of
"""

import numpy as np

__all__ = ["tree_value", "nl_value", "shape_of"]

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
