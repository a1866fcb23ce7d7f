"""tarnexpy: build mathematical optimization models with arrays of variables
and expressions.

The public names are loaded on first use, so ``import tarnexpy`` stays cheap
and imports neither NumPy nor SciPy.
"""

import importlib

# public name -> module of the package that defines it
_EXPORTS = {
    "Model": "_nucmodel",
    "TNX": "_tnx",
    "TarnexError": "_errkinds",
    "Var": "_nucleus",
    "LinExpr": "_nucleus",
    "QuadExpr": "_nucleus",
    "NLExpr": "_nucleus",
    "Constr": "_nucleus",
    "QConstr": "_nucleus",
    "GenConstr": "_nucleus",
    "TempConstr": "_nucleus",
    "tupledict": "_nucleus",
    "MVar": "_arrayexpr",
    "MLinExpr": "_arrayexpr",
    "MQuadExpr": "_arrayexpr",
    "MNLExpr": "_arrayexpr",
    "MConstr": "_arrayexpr",
    "MQConstr": "_arrayexpr",
    "MGenConstr": "_arrayexpr",
    "concatenate": "_arrayexpr",
    "hstack": "_arrayexpr",
    "vstack": "_arrayexpr",
}

__all__ = sorted(_EXPORTS)


def __getattr__(name):
    modname = _EXPORTS.get(name)
    if modname is None:
        raise AttributeError(f"module 'tarnexpy' has no attribute '{name}'")
    value = getattr(importlib.import_module("tarnexpy." + modname), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
