"""An engine model for the `_propaccess` tests, driven through ctypes, and
objects with the attribute protocol that the module reads.

The raw reads and writes here bypass `_propaccess`, so a test can see exactly
what reached the engine.
"""

import ctypes
import functools
import pathlib

import tarnexpy

VAR, CONSTR, QCONSTR, GENCONSTR = 1, 2, 4, 5
CHAR, INT, DBL, STR = 0, 1, 2, 3
TYPENAME = {VAR: "MVar", CONSTR: "MConstr", QCONSTR: "MQConstr", GENCONSTR: "MGenConstr"}

_CTYPE = {CHAR: ctypes.c_char, INT: ctypes.c_int, DBL: ctypes.c_double, STR: ctypes.c_char_p}
_SUFFIX = {CHAR: "char", INT: "int", DBL: "dbl", STR: "str"}


@functools.cache
def library():
    lib = ctypes.CDLL(str(pathlib.Path(tarnexpy.__file__).parent / ".libs" / "libtarnex120.so"))
    p, i = ctypes.c_void_p, ctypes.c_int
    lib.TNXloadenv.argtypes = [ctypes.POINTER(p)]
    lib.TNXfreeenv.argtypes = [p]
    lib.TNXnewmodel.argtypes = [p, ctypes.POINTER(p), ctypes.c_char_p]
    lib.TNXfreemodel.argtypes = [p]
    lib.TNXgeterrormsg.argtypes = [p]
    lib.TNXgeterrormsg.restype = ctypes.c_char_p
    lib.TNXgetenverrormsg.argtypes = [p]
    lib.TNXgetenverrormsg.restype = ctypes.c_char_p
    lib.TNXaddvars.argtypes = [p, i, p, p, p, p, p]
    lib.TNXaddconstrs.argtypes = [p, i, i, p, p, p, ctypes.c_char_p, p, p]
    lib.TNXaddqconstr.argtypes = [p, i, p, p, i, p, p, p, ctypes.c_char, ctypes.c_double,
                                  ctypes.c_char_p]
    lib.TNXaddgenconstr.argtypes = [p, i, i, ctypes.c_char_p]
    lib.TNXupdatemodel.argtypes = [p]
    lib.TNXsetbusy.argtypes = [p, i]
    lib.TNXtestsetwritable.argtypes = [p, i]
    for code, ctype in _CTYPE.items():
        for verb in ("get", "set"):
            fn = getattr(lib, f"TNX{verb}{_SUFFIX[code]}attrlist")
            fn.argtypes = [p, ctypes.c_char_p, i, ctypes.POINTER(i), ctypes.POINTER(ctype)]
    return lib


class ModelHandle:
    """What `_cmodel` holds: `_toolbox._ptr` takes the engine pointer from it."""

    def __init__(self, address):
        self._enginehandle = address


class EngineModel:
    """A model with a few elements of every kind, all updated."""

    def __init__(self, nvars=8, nconstrs=3, nqconstrs=2, ngenconstrs=2):
        lib = self.lib = library()
        self.env, self.ptr = ctypes.c_void_p(), ctypes.c_void_p()
        assert lib.TNXloadenv(ctypes.byref(self.env)) == 0
        assert lib.TNXnewmodel(self.env, ctypes.byref(self.ptr), b"test") == 0
        assert lib.TNXaddvars(self.ptr, nvars, None, None, None, None, None) == 0
        assert lib.TNXupdatemodel(self.ptr) == 0
        rhs = (ctypes.c_double * nconstrs)()
        assert lib.TNXaddconstrs(self.ptr, nconstrs, 0, None, None, None, b"<" * nconstrs,
                                 rhs, None) == 0
        for _ in range(nqconstrs):
            assert lib.TNXaddqconstr(self.ptr, 0, None, None, 0, None, None, None, b"<", 0.0,
                                     b"") == 0
        for _ in range(ngenconstrs):
            assert lib.TNXaddgenconstr(self.ptr, 1, 0, b"") == 0
        assert lib.TNXupdatemodel(self.ptr) == 0
        self.cmodel = ModelHandle(self.ptr.value)

    def close(self):
        self.lib.TNXfreemodel(self.ptr)
        self.lib.TNXfreeenv(self.env)

    def busy(self, flag):
        assert self.lib.TNXsetbusy(self.ptr, int(flag)) == 0

    def writable(self, flag):
        """Lets solution attributes be written, as after an optimization."""
        assert self.lib.TNXtestsetwritable(self.ptr, int(flag)) == 0

    def error(self):
        return self.lib.TNXgeterrormsg(self.ptr).decode()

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
