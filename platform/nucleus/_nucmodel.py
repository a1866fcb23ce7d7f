"""The model class of tarnexpy.

A Model owns one engine model. Elements (variables and constraints) are
pending after they are added and get their indices at the next update();
removed ones keep their index until then. The work that grows with the
number of elements runs in the native helpers of tarnexpy._nucleus.
NumPy and the array classes are imported only by the methods that need them.
"""

import math
import numbers
import sys

from tarnexpy import _nucleus
from tarnexpy._nucleus import (
    Constr,
    GenConstr,
    GenExpr,
    LinExpr,
    NLExpr,
    QConstr,
    QuadExpr,
    TempConstr,
    Var,
)
from tarnexpy._tnx import TNX

_INFINITY = TNX.INFINITY
# The engine's owner kinds (TNX_OWNER_*).
_VAR, _CONSTR, _QCONSTR, _GENCONSTR = 1, 2, 4, 5
# The engine numbers the elements of each kind with C ints.
_MAX_ELEMENTS = 2**31 - 1
_KINDS = (_VAR, _CONSTR, _QCONSTR, _GENCONSTR)
_ELEMENT_TYPES = (Var, Constr, QConstr, GenConstr)
# Where the array handles of tarnexpy._arrayexpr keep their elements.
_ELEMENT_ARRAYS = ("_vararr", "_constrarr", "_qconstrarr")


def _tarnex_error(code, message):
    from tarnexpy._errkinds import TarnexError

    return TarnexError(code, message)


def _invalid_argument(message):
    return _tarnex_error(TNX.ERROR_INVALID_ARGUMENT, message)


def _propaccess():
    import tarnexpy._propaccess as propaccess

    return propaccess


def _is_scalar_side(obj):
    return isinstance(obj, (Var, LinExpr, QuadExpr, numbers.Real))


def _is_nl_array(obj):
    return isinstance(obj, GenExpr) and not isinstance(obj, NLExpr)


def _element_list(obj):
    """The single elements that `obj` stands for, as a flat list."""
    if isinstance(obj, _ELEMENT_TYPES):
        return [obj]
    if isinstance(obj, (list, tuple)):
        return [e for item in obj for e in _element_list(item)]
    state = getattr(obj, "__dict__", None) or {}
    for name in _ELEMENT_ARRAYS:
        if name in state:
            return state[name].ravel().tolist()
    if getattr(obj, "dtype", None) == object and hasattr(obj, "ravel"):
        return obj.ravel().tolist()
    raise TypeError(f"cannot remove a '{type(obj).__name__}' object from a model")


def _unmasked(value):
    """value, refused when it is a NumPy masked array with a masked entry:
    converting it to an array would reveal the value that the mask hides."""
    ma = sys.modules.get("numpy.ma")  # a masked array has imported it
    if ma is not None and isinstance(value, ma.MaskedArray):
        import numpy as np

        mask = ma.getmaskarray(value)
        if mask.any():
            position = tuple(int(i) for i in np.unravel_index(int(mask.argmax()), mask.shape))
            raise ValueError(f"masked array has a masked entry at position {position}: "
                             "fill it first with .filled(value)")
    return value


class Model:
    """Model(name="")

    An optimization model: add variables with addVar/addMVar, constraints
    with addConstr and addGenConstrNL, then update(). Optimizer attributes
    read and write as Python attributes (m.VarCount, m.Title = "x").
    """

    _typename = "Model"
    _typeenum = 0

    def __init__(self, name=""):
        self._cenv = _nucleus._default_env()
        self._cmodel = _nucleus._create_model(self._cenv, name)
        # per owner kind: elements as of the last update, and pending ones
        self._elements = {kind: [] for kind in _KINDS}
        self._pending = {kind: [] for kind in _KINDS}
        self._changed = False
        self._removing = False  # some element awaits its removal

    # ---- optimizer attributes ------------------------------------------------

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(f"'tarnexpy.Model' object has no attribute '{name}'")
        return _propaccess()._getattr(self, name, True)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
        else:
            _propaccess()._setattr(self, name, value, True)

    def getAttr(self, name, objs=None):
        """The model attribute `name` (objs None), or its value for one
        element, a list of elements (a list) or an array handle."""
        propaccess = _propaccess()
        if objs is None:
            return propaccess._getattr(self, name, True)
        if isinstance(objs, _ELEMENT_TYPES):
            return propaccess._getattr(objs, name)
        if isinstance(objs, (list, tuple)):
            return [propaccess._getattr(obj, name) for obj in objs]
        return objs.getAttr(name)

    def setAttr(self, name, objs, values):
        """Sets the model attribute `name` to `values` (objs None), or the
        attribute of the elements in `objs`: one value for all, or one per
        element."""
        propaccess = _propaccess()
        if objs is None:
            propaccess._setattr(self, name, values, True)
        elif isinstance(objs, _ELEMENT_TYPES):
            propaccess._setattr(objs, name, values)
        elif isinstance(objs, (list, tuple)):
            if isinstance(values, (list, tuple)):
                if len(values) != len(objs):
                    raise ValueError(
                        f"setAttr: {len(objs)} elements but {len(values)} values"
                    )
                pairs = zip(objs, values)
            else:
                pairs = ((obj, values) for obj in objs)
            for obj, value in pairs:
                propaccess._setattr(obj, name, value)
        else:
            objs.setAttr(name, values)

    # ---- variables -------------------------------------------------------------

    def addVar(self, lb=0.0, ub=_INFINITY, cost=0.0, kind="C", name=""):
        """Adds one variable; returns the Var (pending until update())."""
        (var,) = _nucleus._add_columns(
            self._cmodel, 1, lb, ub, cost, kind, name or None, None
        )
        self._pending[_VAR].append(var)
        self._changed = True
        return var

    def addMVar(self, shape, lb=0.0, ub=_INFINITY, cost=0.0, kind="C", name=""):
        """Adds an array of variables of the given shape; lb, ub, cost and
        kind are scalars or arrays broadcast to the shape; name is a base
        name (elements are named name[i,j,...]) or an array of names.
        Returns an MVar."""
        import numpy as np
        from tarnexpy._arrayexpr import MVar

        if isinstance(shape, (numbers.Integral, np.integer)):
            shape = (shape,)
        shape = tuple(int(extent) for extent in shape)
        n = math.prod(shape)
        # Before the names and the object array are built for them.
        if n > _MAX_ELEMENTS - len(self._elements[_VAR]) - len(self._pending[_VAR]):
            raise _invalid_argument("Too many variables")

        def column(value):
            value = _unmasked(value)
            if np.ndim(value) == 0:
                return float(value)
            array = np.asarray(value, dtype=np.float64)
            return np.ascontiguousarray(np.broadcast_to(array, shape)).ravel()

        if isinstance(kind, str) and len(kind) == 1:
            kinds = kind
        else:
            kinds = np.broadcast_to(np.asarray(kind, dtype="S1"), shape).tobytes()
        if isinstance(name, str):
            names = _nucleus._indexed_names(name, shape) if name else None
        else:
            names = np.broadcast_to(np.asarray(name, dtype=object), shape).ravel().tolist()
        out = np.empty(shape, dtype=object)
        new_vars = _nucleus._add_columns(
            self._cmodel, n, column(lb), column(ub), column(cost), kinds, names, out
        )
        self._enqueue(_VAR, new_vars)
        return MVar(out)

    def _enqueue(self, kind, elements):
        """New elements (a list of their own, from the native helpers)
        await the next update."""
        if self._pending[kind]:
            self._pending[kind].extend(elements)
        else:
            self._pending[kind] = elements
        self._changed = True

    # ---- constraints -----------------------------------------------------------

    def addConstr(self, tc, name=""):
        """Adds the constraint that a comparison describes (a TempConstr):
        a Constr for linear sides, a QConstr when a side is quadratic."""
        if not isinstance(tc, TempConstr):
            raise _invalid_argument("Invalid argument to Model.addConstr")
        lhs, sense, rhs = tc._lhs, tc._sense, tc._rhs
        if _is_scalar_side(lhs) and _is_scalar_side(rhs):
            constr = _nucleus._add_row(self._cmodel, lhs, sense, rhs, name)
            kind = _CONSTR if type(constr) is Constr else _QCONSTR
            self._pending[kind].append(constr)
            self._changed = True
            return constr
        if _is_nl_array(rhs):
            if sense != "=":
                raise _invalid_argument("Nonlinear constraints must take the form y=f(x)")
            return rhs._addAsConstr(self, lhs, name)
        return self._addArrayConstr(lhs, sense, rhs, name)

    def _addArrayConstr(self, lhs, sense, rhs, name):
        """The one place where constraints over arrays (MVar, MLinExpr) enter
        the model: one linear row per element, returned as an MConstr of the
        expression's shape. A right side that is an expression moves to the
        left; a numeric one broadcasts to the left side's shape."""
        import numpy as np
        from tarnexpy import _arrayexpr as ax

        if isinstance(rhs, (ax.MVar, ax.MLinExpr, ax.MQuadExpr, Var, LinExpr, QuadExpr)):
            lhs, rhs = lhs - rhs, 0.0
        if isinstance(lhs, ax.MQuadExpr):
            return self._addQuadraticRows(lhs, sense, rhs, name)
        if not isinstance(lhs, (ax.MVar, ax.MLinExpr)):
            raise _invalid_argument(
                "Model.addConstr: unsupported constraint sides "
                f"'{type(lhs).__name__}' and '{type(rhs).__name__}'"
            )
        shape = lhs.shape
        try:
            rhs = np.broadcast_to(np.asarray(_unmasked(rhs), dtype=np.float64), shape)
        except (TypeError, ValueError) as exc:
            raise _invalid_argument(
                f"Model.addConstr: right side does not fit the shape {shape}"
            ) from exc
        names = _nucleus._indexed_names(name, shape) if name else None
        out = np.empty(shape, dtype=object)
        if isinstance(lhs, ax.MVar):
            xs = np.ascontiguousarray(lhs._vararr).reshape(-1)
            m = xs.size
            constrs = _nucleus._add_rows(
                self._cmodel, np.arange(m + 1, dtype=np.int64), np.arange(m, dtype=np.int32),
                np.ones(m), xs, sense, np.ascontiguousarray(rhs, dtype=np.float64).reshape(-1),
                names, out,
            )
        elif lhs._is_compact:
            A, x, b = lhs._extract_Axb()
            rows = np.ascontiguousarray(rhs - b, dtype=np.float64).reshape(-1)
            if A is None:
                m = rows.size
                A_indptr, A_indices, A_data = (
                    np.zeros(m + 1, dtype=np.int64), np.zeros(0, dtype=np.int32), np.zeros(0))
                xs = np.empty(0, dtype=object)
            else:
                A_indptr = np.ascontiguousarray(A.indptr, dtype=np.int64)
                A_indices = np.ascontiguousarray(A.indices)
                A_data = np.ascontiguousarray(A.data, dtype=np.float64)
                xs = np.ascontiguousarray(x._vararr).reshape(-1)
            constrs = _nucleus._add_rows(
                self._cmodel, A_indptr, A_indices, A_data, xs, sense, rows, names, out)
        else:
            constrs = _nucleus._add_expr_rows(
                self._cmodel, np.ascontiguousarray(lhs._learr).reshape(-1), sense,
                np.ascontiguousarray(rhs, dtype=np.float64).reshape(-1), names, out)
        self._enqueue(_CONSTR, constrs)
        return ax.MConstr(out)

    def _addQuadraticRows(self, lhs, sense, rhs, name):
        """One quadratic constraint per element of an MQuadExpr, returned as
        an MQConstr of its shape."""
        import numpy as np
        from tarnexpy import _arrayexpr as ax

        shape = lhs.shape
        try:
            rhs = np.broadcast_to(np.asarray(_unmasked(rhs), dtype=np.float64), shape).reshape(-1)
        except (TypeError, ValueError) as exc:
            raise _invalid_argument(
                f"Model.addConstr: right side does not fit the shape {shape}"
            ) from exc
        full = lhs._to_full() if lhs._is_compact else lhs
        linear = full._ndle._to_full() if full._ndle._is_compact else full._ndle
        names = _nucleus._indexed_names(name, shape) if name else None
        out = np.empty(shape, dtype=object)
        constrs = _nucleus._add_quad_rows(
            self._cmodel, full._qearr.ravel().tolist(), linear._learr.ravel().tolist(), sense,
            np.ascontiguousarray(rhs, dtype=np.float64), names, out)
        self._pending[_QCONSTR].extend(constrs)
        self._changed = True
        return ax.MQConstr(out)

    def addGenConstrNL(self, resvar, expr, name=""):
        """Adds y = f(x): a GenConstr for a Var `resvar`, or an MGenConstr of
        its shape for an MVar (expr then an array expression or a scalar,
        broadcast to that shape)."""
        if isinstance(resvar, Var):
            tree = NLExpr._coerce_to_exprtree(expr)
            (constr,) = _nucleus._add_generals(
                self._cmodel, [resvar], [tree], [name] if name else None
            )
            self._pending[_GENCONSTR].append(constr)
            self._changed = True
            return constr
        import numpy as np
        from tarnexpy._arrayexpr import MGenConstr, MNLExpr

        vararr = vars(resvar).get("_vararr") if hasattr(resvar, "__dict__") else None
        if vararr is None:
            raise TypeError("addGenConstrNL: resvar must be a Var or an MVar")
        shape = vararr.shape
        if isinstance(expr, (Var, LinExpr, QuadExpr, NLExpr, numbers.Real)):
            trees = np.empty((), dtype=object)
            trees[()] = NLExpr._coerce_to_exprtree(expr)
        else:
            trees = MNLExpr._coerce_to_exprtree_array(expr)
        trees = np.broadcast_to(trees, shape)
        names = _nucleus._indexed_names(name, shape) if name else None
        constrs = _nucleus._add_generals(
            self._cmodel, vararr.ravel().tolist(), trees.ravel().tolist(), names
        )
        self._pending[_GENCONSTR].extend(constrs)
        self._changed = True
        out = np.empty(len(constrs), dtype=object)
        out[:] = constrs
        return MGenConstr(out.reshape(shape))

    # ---- the model as a whole --------------------------------------------------

    def _owns(self, obj):
        return getattr(obj, "_cmodel", None) is self._cmodel

    def update(self):
        """Carries out pending additions and removals: added elements get
        their indices, removed ones leave with index -2."""
        cmodel = self._cmodel
        _nucleus._commit_changes(cmodel)
        if not self._changed:
            return
        late_kinds = []
        for kind in _KINDS:
            # A kind without additions or removals keeps its indices.
            if not self._pending[kind] and not self._removing:
                continue
            if not self._removing:
                # Only additions: the new elements follow the kept ones.
                _nucleus._number_pending(len(self._elements[kind]), self._pending[kind])
                if self._elements[kind]:
                    self._elements[kind].extend(self._pending[kind])
                else:
                    self._elements[kind] = self._pending[kind]
                self._pending[kind] = []
                continue
            self._elements[kind], late = _nucleus._renumber(
                self._elements[kind], self._pending[kind]
            )
            self._pending[kind] = []
            if late:
                _nucleus._erase(cmodel, kind, late)
                late_kinds.append(kind)
        if late_kinds:
            _nucleus._commit_changes(cmodel)
            for kind in late_kinds:
                self._elements[kind], _ = _nucleus._renumber(self._elements[kind], [])
        self._changed = False
        self._removing = False

    def remove(self, obj):
        """Removes an element, a list of elements or the elements of an
        array handle at the next update()."""
        elements = _element_list(obj)
        # before: the engine may have taken part of it
        self._changed = self._removing = True
        _nucleus._remove(self._cmodel, elements)

    def variables(self):
        """The variables as of the last update(), in index order."""
        return list(self._elements[_VAR])

    def linearConstraints(self):
        """The linear constraints (Constr) as of the last update()."""
        return list(self._elements[_CONSTR])

    def quadraticConstraints(self):
        """The quadratic constraints (QConstr) as of the last update()."""
        return list(self._elements[_QCONSTR])

    def generalConstraints(self):
        """The general constraints (GenConstr) as of the last update()."""
        return list(self._elements[_GENCONSTR])

    def dispose(self):
        """Frees the engine model; the model and its elements are unusable
        afterwards."""
        _nucleus._destroy_model(self._cmodel)
        for kind in _KINDS:
            self._elements[kind] = []
            self._pending[kind] = []
        self._changed = self._removing = False

    # ---- test support ------------------------------------------------------------

    def _setsolution(self, attrname, values):
        """Test support: writes a read-only solution attribute (X, Pi, ...):
        one value per element of its kind in index order, a dict
        {element: value}, or one value for a model attribute."""
        _nucleus._setsolution(self._cmodel, attrname, values)

    def _setbusy(self, flag):
        """Test support: switches a simulated optimization on or off."""
        _nucleus._setbusy(self._cmodel, bool(flag))
