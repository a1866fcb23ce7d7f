"""Operands of the MLinExpr arithmetic tests, each made together with its
value on a solution of the stand-in model, and the values of results.

    world = World()                      # a model with a solution
    e, value = world.make("compact", (3,))
    assert np.allclose(value_of(e + 2), value + 2)

Kinds: "compact" and "full" expressions (random coefficients over a few
variables, random constants; "compact" with several parts when asked),
"mvar", "var", "linexpr", "quadexpr", "ndarray", "intarray", "sparse"
(a CSR matrix of the 2-D shape), "number". Values are float arrays of the
operand's shape, or numbers.

Hand-overs to the nonlinear class are watched (`nonlinear`, a fixture, or
`watch_handovers`) and their results checked node by node
(`assert_nonlinear`).
"""

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
from nltrees import shape_of
from tarnexpy._arrayexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from tarnexpy._nucleus import LinExpr, NLExpr, QuadExpr, Var

__all__ = ["World", "value_of", "dense_terms", "nonlinear", "Handed", "watch_handovers",
           "assert_nonlinear"]


class World:
    def __init__(self, nvars=16, seed=7):
        self.model = tx.Model()
        self.vars = [self.model.addVar(name=f"w{i}") for i in range(nvars)]
        self.model.update()
        self.values = 1.5 + 0.25 * np.arange(nvars)
        self.model._setsolution("X", self.values.tolist())
        self.rng = np.random.default_rng(seed)

    def dispose(self):
        self.model.dispose()

    def picks(self, shape):
        return self.rng.integers(len(self.vars), size=shape)

    def var_array(self, picked):
        cells = np.empty(picked.shape, dtype=object)
        for pos in np.ndindex(*picked.shape):
            cells[pos] = self.vars[picked[pos]]
        return cells

    def mvar(self, shape):
        picked = self.picks(shape)
        return MVar(self.var_array(picked)), self.values[picked]

    def compact(self, shape, parts=1):
        """A compact expression of a compact-allowed shape."""
        assert MLinExpr._allows_compact(shape)
        n = int(np.prod(shape))
        const = np.asarray(self.rng.integers(-4, 5, size=shape) / 2.0)
        e = MLinExpr(matmulparts=[], b=const.copy())
        value = const.copy().reshape(-1)
        for _ in range(parts if n else 0):
            picked = self.picks((3,))
            A = self.rng.integers(-3, 4, size=(n, 3)) / 2.0
            e._add_matmul_part(A, MVar(self.var_array(picked)))
            value += A @ self.values[picked]
        return e, value.reshape(shape)

    def full(self, shape, parts=1):
        n = int(np.prod(shape))
        e, value = self.compact((n,), parts)
        return MLinExpr(e._to_full()._learr.reshape(shape)), value.reshape(shape)

    def var(self):
        i = int(self.rng.integers(len(self.vars)))
        return self.vars[i], self.values[i]

    def linexpr(self):
        (u, a), (v, b) = self.var(), self.var()
        return LinExpr([2.0, -1.5], [u, v]) + 0.5, 2.0 * a - 1.5 * b + 0.5

    def quadexpr(self):
        (u, a), (v, b) = self.var(), self.var()
        le, value = self.linexpr()
        return 1.5 * u * v + le, 1.5 * a * b + value

    def make(self, kind, shape=()):
        if kind == "compact":
            return self.compact(shape)
        if kind == "compact2":
            return self.compact(shape, parts=2)
        if kind == "full":
            return self.full(shape)
        if kind == "mvar":
            return self.mvar(shape)
        if kind == "var":
            return self.var()
        if kind == "linexpr":
            return self.linexpr()
        if kind == "quadexpr":
            return self.quadexpr()
        if kind == "ndarray":
            value = np.asarray(self.rng.integers(-4, 5, size=shape) / 4.0)
            return value.copy(), value
        if kind == "intarray":
            value = np.asarray(self.rng.integers(-4, 5, size=shape))
            return value.copy(), value.astype(float)
        if kind == "sparse":
            value = self.rng.integers(-2, 3, size=shape) / 2.0
            return sp.csr_matrix(value), value
        if kind == "number":
            return 2.5, 2.5
        if kind == "int":
            return 3, 3.0
        if kind == "npfloat":
            return np.float64(-1.25), -1.25
        raise ValueError(kind)


def value_of(obj):
    """The value of an operand or result on the world's solution."""
    if isinstance(obj, (MLinExpr, MQuadExpr)):
        return obj.getValue()
    if isinstance(obj, MVar):
        return obj.X
    if isinstance(obj, Var):
        return obj.X
    if isinstance(obj, (LinExpr, QuadExpr)):
        return obj.getValue()
    if sp.issparse(obj):
        return obj.toarray()
    return np.asarray(obj, dtype=float)


def dense_terms(e):
    """A comparable picture of an MLinExpr's value: its form, shape, the
    coefficient of each variable (by identity) per element, and the
    constants; the representation (parts, cell objects) is left out."""
    size = int(np.prod(e.shape))
    terms = [dict() for _ in range(size)]
    if e._is_compact:
        for A, x in e._matmulparts:
            coo = A.tocoo()
            xs = x._vararr.reshape(-1)
            for i, j, c in zip(coo.row, coo.col, coo.data):
                terms[i][id(xs[j])] = terms[i].get(id(xs[j]), 0.0) + c
        constants = np.array(e._const, dtype=float).reshape(-1)
    else:
        constants = np.empty(size)
        for k, cell in enumerate(e._learr.flat):
            for c, v in zip(cell.coeffs, cell.vars):
                terms[k][id(v)] = terms[k].get(id(v), 0.0) + c
            constants[k] = cell.constant
    terms = [{v: c for v, c in t.items() if c != 0.0} for t in terms]
    return e._is_compact, e.shape, terms, constants.tolist()


class Handed:
    """One hand-over to the nonlinear array class: what a _from_ class
    method was given and the MNLExpr it made."""

    def __init__(self, source, made):
        self.source = source
        self.made = made


def watch_handovers(monkeypatch, name):
    """MNLExpr.<name> (a _from_ class method) watched: the list of Handed,
    in the order of the calls."""
    handed = []
    real = getattr(MNLExpr, name).__func__

    def watched(cls, fromobj):
        made = real(cls, fromobj)
        handed.append(Handed(fromobj, made))
        return made

    monkeypatch.setattr(MNLExpr, name, classmethod(watched))
    return handed


@pytest.fixture
def nonlinear(monkeypatch):
    """The hand-overs of expressions through MNLExpr._from_mlinexpr."""
    return watch_handovers(monkeypatch, "_from_mlinexpr")


def _operand_trees(operand, shape):
    """The trees that an operator of MNLExpr makes of an operand, broadcast
    to `shape`, and whether they are the operand's own tree objects."""
    if isinstance(operand, (np.ndarray, MVar, MLinExpr, MQuadExpr, MNLExpr)):
        trees = MNLExpr._coerce_to_exprtree_array(operand)
    else:
        trees = np.empty((), dtype=object)
        trees[()] = NLExpr._coerce_to_exprtree(operand)
    return np.broadcast_to(trees, shape), isinstance(operand, MNLExpr)


def assert_nonlinear(result, node, left, right):
    """`result` is a new MNLExpr whose every cell holds one new `node` over
    the trees of `left` and `right` at its position: the very trees of an
    MNLExpr operand, the trees that any other operand converts to."""
    assert type(result) is MNLExpr
    cells = list(result._nlearr.flat)
    assert all(cell._root.op == node for cell in cells)
    for side, operand in enumerate((left, right)):
        trees, own = _operand_trees(operand, result.shape)
        for cell, tree in zip(cells, trees.flat):
            child = cell._root.children[side]
            assert child is tree if own else shape_of(child) == shape_of(tree)
