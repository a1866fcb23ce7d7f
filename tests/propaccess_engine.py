"""An engine model for the `_propaccess` tests, driven through ctypes, and
objects with the attribute protocol that the module reads.

The raw reads and writes here bypass `_propaccess`, so a test can see exactly
what reached the engine.
"""

import ctypes
import functools
import pathlib

import tarnexpy
from tarnexpy import _nucleus

VAR, CONSTR, QCONSTR, GENCONSTR = 1, 2, 4, 5
CHAR, INT, DBL, STR = 0, 1, 2, 3
TYPENAME = {VAR: "MVar", CONSTR: "MConstr", QCONSTR: "MQConstr", GENCONSTR: "MGenConstr"}

_CTYPE = {CHAR: ctypes.c_char, INT: ctypes.c_int, DBL: ctypes.c_double, STR: ctypes.c_char_p}
_SUFFIX = {CHAR: "char", INT: "int", DBL: "dbl", STR: "str"}


class _Columns(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int64)] + [(f, ctypes.c_void_p) for f in
                                               ("lower", "upper", "cost", "kinds", "tags")]


class _RowBlock(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int64)] + [(f, ctypes.c_void_p) for f in
                                               ("indptr", "indices", "values")]


@functools.cache
def library():
    lib = ctypes.CDLL(str(pathlib.Path(tarnexpy.__file__).parent / ".libs" / "libtarnex120.so"))
    p, i = ctypes.c_void_p, ctypes.c_int
    lib.tnx_model_create.argtypes = [p, ctypes.c_char_p, ctypes.POINTER(p)]
    lib.tnx_model_last_error.argtypes = [p]
    lib.tnx_model_last_error.restype = ctypes.c_char_p
    lib.tnx_env_last_error.argtypes = [p]
    lib.tnx_env_last_error.restype = ctypes.c_char_p
    lib.tnx_model_add_columns.argtypes = [p, ctypes.POINTER(_Columns)]
    lib.tnx_model_add_rows.argtypes = [p, ctypes.POINTER(_RowBlock), ctypes.c_char_p, p, p]
    lib.tnx_model_add_quadratic_row.argtypes = [p, p, p, ctypes.c_char, ctypes.c_double,
                                                ctypes.c_char_p]
    lib.tnx_model_add_general.argtypes = [p, i, ctypes.c_int64, p, p]
    lib.tnx_model_commit.argtypes = [p]
    lib.tnx_model_test_busy.argtypes = [p, i]
    lib.tnx_model_test_writable.argtypes = [p, i]
    for code, ctype in _CTYPE.items():
        for verb in ("get", "set"):
            fn = getattr(lib, f"TNX{verb}{_SUFFIX[code]}attrlist")
            fn.argtypes = [p, ctypes.c_char_p, i, ctypes.POINTER(i), ctypes.POINTER(ctype)]
    return lib


class EngineModel:
    """A model with a few elements of every kind, all updated. `cmodel` is
    its handle object (what `_cmodel` holds), `ptr` the engine address that
    the raw calls take."""

    def __init__(self, nvars=8, nconstrs=3, nqconstrs=2, ngenconstrs=2):
        lib = self.lib = library()
        self.cenv = _nucleus._default_env()
        self.cmodel = _nucleus._create_model(self.cenv, "test")
        self.env = ctypes.c_void_p(self.cenv._enginehandle)
        self.ptr = ctypes.c_void_p(self.cmodel._enginehandle)
        assert lib.tnx_model_add_columns(self.ptr, ctypes.byref(_Columns(nvars))) == 0
        assert lib.tnx_model_commit(self.ptr) == 0
        rhs = (ctypes.c_double * nconstrs)()
        indptr = (ctypes.c_int64 * (nconstrs + 1))()
        rows = _RowBlock(nconstrs, ctypes.cast(indptr, ctypes.c_void_p))
        assert lib.tnx_model_add_rows(self.ptr, ctypes.byref(rows), b"<" * nconstrs,
                                      ctypes.cast(rhs, ctypes.c_void_p), None) == 0
        for _ in range(nqconstrs):
            assert lib.tnx_model_add_quadratic_row(self.ptr, None, None, b"<", 0.0, b"") == 0
        columns = (ctypes.c_int * max(ngenconstrs, 1))()
        assert lib.tnx_model_add_general(self.ptr, 1, ngenconstrs, columns, None) == 0
        assert lib.tnx_model_commit(self.ptr) == 0

    def close(self):
        _nucleus._destroy_model(self.cmodel)

    def busy(self, flag):
        assert self.lib.tnx_model_test_busy(self.ptr, int(flag)) == 0

    def writable(self, flag):
        """Lets solution attributes be written, as after an optimization."""
        assert self.lib.tnx_model_test_writable(self.ptr, int(flag)) == 0

    def error(self):
        return self.lib.tnx_model_last_error(self.ptr).decode()

    def raw_get(self, name, code, indices):
        n = len(indices)
        values = (_CTYPE[code] * max(n, 1))()
        fn = getattr(self.lib, f"TNXget{_SUFFIX[code]}attrlist")
        status = fn(self.ptr, name.encode(), n, (ctypes.c_int * max(n, 1))(*indices), values)
        assert status == 0, self.error()
        if code == CHAR:
            return [chr(c) for c in values[:n]]
        if code == STR:
            return [v.decode() for v in values[:n]]
        return list(values[:n])

    def raw_set(self, name, code, indices, values):
        n = len(indices)
        fn = getattr(self.lib, f"TNXset{_SUFFIX[code]}attrlist")
        if code == CHAR:
            values = [v.encode("latin-1") for v in values]
        elif code == STR:
            values = [v.encode() for v in values]
        status = fn(self.ptr, name.encode(), n, (ctypes.c_int * max(n, 1))(*indices),
                    (_CTYPE[code] * max(n, 1))(*values))
        assert status == 0, self.error()

    def handle(self, owner, cindex=0, typename=None):
        return Handle(self.cmodel, owner, cindex, typename)

    def model_object(self):
        return ModelObject(self.cmodel)


class Handle:
    """The attribute protocol of the array handles and single model objects."""

    def __init__(self, cmodel, owner, cindex=0, typename=None):
        self._cmodel = cmodel
        self._typeenum = owner
        self._typename = typename or TYPENAME[owner]
        self.cindex = cindex

    def __cindex__(self):
        return self.cindex


class ModelObject:
    """A model as `_propaccess` sees it: only `_cmodel`."""

    def __init__(self, cmodel):
        self._cmodel = cmodel
