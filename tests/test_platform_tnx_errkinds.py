import ctypes
import pathlib
import pickle
import subprocess
import sys

import pytest

import tarnexpy
from tarnexpy import _errkinds
from tarnexpy._errkinds import TarnexError
from tarnexpy._tnx import TNX

ERROR_NAMES = [
    "NO_MEMORY", "MISSING_ARGUMENT", "INVALID_ARGUMENT", "NO_SUCH_ATTRIBUTE",
    "NO_VALUE", "BAD_INDEX", "READ_ONLY", "WRONG_TYPE", "NOT_IN_MODEL",
    "OPTIMIZATION_IN_PROGRESS",
]

ERRMSG_SIGNATURE = b"PyObject *(void *)"


# ---- TNX ----------------------------------------------------------------------

def test_senses_are_distinct_one_char_strings():
    senses = [TNX.LESS_EQUAL, TNX.GREATER_EQUAL, TNX.EQUAL]
    assert senses == ["<", ">", "="]


def test_infinity_and_undefined():
    assert TNX.INFINITY == 1e30
    assert TNX.UNDEFINED == 1e31
    assert TNX.UNDEFINED > TNX.INFINITY
    assert isinstance(TNX.INFINITY, float)


@pytest.mark.parametrize("name", ERROR_NAMES)
def test_error_codes_nested_and_flat(name):
    nested = getattr(TNX.Error, name)
    assert nested == getattr(TNX, "ERROR_" + name)
    assert isinstance(nested, int) and 3000 < nested < 4000


def test_error_codes_distinct():
    codes = [getattr(TNX.Error, name) for name in ERROR_NAMES]
    assert len(set(codes)) == len(codes)


def test_names_and_help_target():
    assert TNX.__module__ == "tarnexpy._tnx"
    assert TNX.Error.__qualname__ == "TNX.Error"
    assert "Tag" in TNX.attr.__doc__
    assert tarnexpy.TNX is TNX


# ---- TarnexError ----------------------------------------------------------------

def test_tarnexerror_fields():
    err = TarnexError(3003, "bad value")
    assert isinstance(err, Exception)
    assert err.args == (3003, "bad value")
    assert (err.errno, err.message) == (3003, "bad value")
    assert str(err) == "bad value"
    assert TarnexError.__module__ == "tarnexpy._errkinds"
    assert tarnexpy.TarnexError is TarnexError


def test_tarnexerror_raise_catch_and_keywords():
    with pytest.raises(TarnexError) as info:
        raise TarnexError(errno=0, message="Var was removed from the model")
    assert info.value.args == (0, "Var was removed from the model")
    with pytest.raises(Exception, match="was removed"):
        raise TarnexError(0, "Var was removed from the model")


@pytest.mark.parametrize("args", [(), (1,), (1, "a", 2)])
def test_tarnexerror_needs_two_arguments(args):
    with pytest.raises(TypeError):
        TarnexError(*args)


def test_tarnexerror_pickles():
    err = pickle.loads(pickle.dumps(TarnexError(3004, "No attribute named 'x'")))
    assert type(err) is TarnexError
    assert (err.args, err.errno, err.message) == ((3004, "No attribute named 'x'"), 3004,
                                                   "No attribute named 'x'")


def test_subclass_keeps_fields():
    class Mine(TarnexError):
        pass

    err = Mine(1, "x")
    assert (err.errno, err.message, str(err)) == (1, "x", "x")


# ---- the exported error-text functions --------------------------------------------

@pytest.fixture(scope="module")
def engine():
    lib = ctypes.CDLL(str(pathlib.Path(tarnexpy.__file__).parent / ".libs" / "libtarnex120.so"))
    lib.tnx_env_create.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    lib.tnx_model_create.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                     ctypes.POINTER(ctypes.c_void_p)]
    lib.tnx_model_destroy.argtypes = [ctypes.c_void_p]
    lib.tnx_env_release.argtypes = [ctypes.c_void_p]
    lib.TNXsetintattr.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    for name in ("tnx_model_last_error", "tnx_env_last_error"):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
        getattr(lib, name).restype = ctypes.c_char_p
    return lib


@pytest.fixture
def env_and_model(engine):
    env, model = ctypes.c_void_p(), ctypes.c_void_p()
    assert engine.tnx_env_create(ctypes.byref(env)) == 0
    assert engine.tnx_model_create(env, b"m", ctypes.byref(model)) == 0
    yield env.value, model.value
    engine.tnx_model_destroy(model)
    engine.tnx_env_release(env)


def exported(name):
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(_errkinds.__capi__[name], ERRMSG_SIGNATURE)
    # PYFUNCTYPE keeps the GIL and raises the exception the function set.
    return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p)(address)


def test_capsule_signatures():
    for name in ("_get_model_errormsg_string", "_get_env_errormsg_string"):
        capsule = _errkinds.__capi__[name]
        name_of = ctypes.pythonapi.PyCapsule_GetName
        name_of.restype = ctypes.c_char_p
        name_of.argtypes = [ctypes.py_object]
        assert name_of(capsule) == ERRMSG_SIGNATURE


def test_model_error_text(engine, env_and_model):
    _, model = env_and_model
    assert engine.TNXsetintattr(model, b"NoSuchAttr", 1) == TNX.Error.NO_SUCH_ATTRIBUTE
    text = exported("_get_model_errormsg_string")(model)
    assert type(text) is str and text
    assert text == engine.tnx_model_last_error(model).decode()


def test_env_error_text(engine, env_and_model):
    env, _ = env_and_model
    assert engine.tnx_model_create(env, b"m", None) == TNX.Error.MISSING_ARGUMENT
    text = exported("_get_env_errormsg_string")(env)
    assert type(text) is str and text
    assert text == engine.tnx_env_last_error(env).decode()


@pytest.mark.parametrize("name", ["_get_model_errormsg_string", "_get_env_errormsg_string"])
def test_null_handle_is_value_error(name):
    with pytest.raises(ValueError):
        exported(name)(None)


def test_import_loads_no_numpy():
    code = ("import sys, tarnexpy._tnx, tarnexpy._errkinds, tarnexpy._toolbox as tb;"
            "assert tb._isscalar(1.5) and not tb._isscalar('x');"
            "assert tb._broadcast_shapes((2, 1), (3,)) == (2, 3);"
            "assert tb._axis_to_axeslist(0, 2) == [-1, 0];"
            "assert 'numpy' not in sys.modules and 'scipy' not in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)
