"""Loading tarnexpy._arrayexpr: import-time checks and failures, the load
state kept for the process, the module namespace and the classes it makes.

Anything that changes how the module loads runs in a fresh interpreter, with
sibling modules replaced in sys.modules by copies that lack or alter one
attribute.
"""

import builtins
import importlib
import json
import os
import resource
import subprocess
import sys
import textwrap

import pytest

import tarnexpy
from classmembers import python_twin
from leakcheck import assert_no_leaks
from subinterp import SUBINTERPRETERS

STAGE = os.path.dirname(os.path.dirname(os.path.abspath(tarnexpy.__file__)))

PRELUDE = textwrap.dedent(
    '''
    import builtins, ctypes, importlib, json, sys, types, warnings
    import tarnexpy

    REAL = {n: importlib.import_module("tarnexpy." + n) for n in ("_nucleus", "_toolbox")}

    def fake(name, drop=(), **replace):
        """A copy of tarnexpy.<name> in sys.modules, without `drop`, with `replace`."""
        full = "tarnexpy." + name
        mod = types.ModuleType(full)
        for key, value in vars(REAL[name]).items():
            if key not in drop and key not in ("__name__", "__spec__", "__loader__"):
                setattr(mod, key, value)
        for key, value in replace.items():
            setattr(mod, key, value)
        sys.modules[full] = mod
        return mod

    def restore():
        for name, mod in REAL.items():
            sys.modules["tarnexpy." + name] = mod

    def sized(name, nbytes):
        """A class whose instances take `nbytes` bytes."""
        nslots = (nbytes - object.__basicsize__) // 8
        cls = type(name, (), {"__slots__": tuple("s%d" % i for i in range(nslots))})
        assert cls.__basicsize__ == nbytes, cls.__basicsize__
        return cls

    _names = []
    def capsule(name):
        """A capsule named `name` holding the real _ptr."""
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        fn = get(REAL["_toolbox"].__capi__["_ptr"], b"void *(PyObject *)")
        _names.append(name.encode())
        return new(fn, _names[-1], None)

    def load():
        """Imports the module; the outcome and the warnings it gave."""
        with warnings.catch_warnings(record=True) as caught:
            if not sys.warnoptions:
                warnings.simplefilter("always")
            try:
                importlib.import_module("tarnexpy._arrayexpr")
                outcome = "loaded"
            except Exception as e:
                outcome = "%s: %s" % (type(e).__name__, e)
        return outcome, ["%s: %s" % (w.category.__name__, w.message) for w in caught]
    '''
)


def run(body, *flags, stack_limit=None):
    """Runs PRELUDE + body in a new interpreter, its main thread's stack
    limited to `stack_limit` bytes when given; returns what it printed as
    JSON."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [STAGE, env.get("PYTHONPATH")]))

    def limit_stack():
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        resource.setrlimit(resource.RLIMIT_STACK, (stack_limit, hard))

    proc = subprocess.run(
        [sys.executable, *flags, "-c", PRELUDE + textwrap.dedent(body)],
        env=env, capture_output=True, text=True, timeout=120,
        preexec_fn=limit_stack if stack_limit else None,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def ax():
    return importlib.import_module("tarnexpy._arrayexpr")


# ---- import-time behaviour --------------------------------------------------

@pytest.mark.parametrize("block_numpy", [False, True])
def test_import_needs_neither_numpy_nor_scipy(block_numpy):
    got = run(
        f"""
        if {block_numpy}:
            sys.modules["numpy"] = None  # import numpy now fails
            sys.modules["scipy"] = None
        outcome, warned = load()
        m = sys.modules.get("tarnexpy._arrayexpr")
        print(json.dumps([outcome, warned, m is not None and hasattr(m, "MNLExpr"),
                          sys.modules.get("numpy") is not None,
                          sys.modules.get("scipy") is not None,
                          "tarnexpy._propaccess" in sys.modules]))
        """
    )
    assert got == ["loaded", [], True, False, False, True]


SIZE_MSG = ("tarnexpy._nucleus.{} size changed, may indicate binary incompatibility. "
            "Expected {} from C header, got {} from PyObject")


@pytest.mark.parametrize(
    "setup, flags, outcome, warned",
    [
        ('fake("_nucleus", LinExpr=sized("LinExpr", 40))', (),
         "ValueError: " + SIZE_MSG.format("LinExpr", 48, 40), []),
        ('fake("_nucleus", LinExpr=sized("LinExpr", 48), QuadExpr=sized("QuadExpr", 56))', (),
         "loaded", []),
        ('fake("_nucleus", QuadExpr=sized("QuadExpr", 48))', (),
         "ValueError: " + SIZE_MSG.format("QuadExpr", 56, 48), []),
        ('fake("_nucleus", QuadExpr=sized("QuadExpr", 64))', (),
         "loaded", ["RuntimeWarning: " + SIZE_MSG.format("QuadExpr", 56, 64)]),
        ('fake("_nucleus", QuadExpr=sized("QuadExpr", 64))', ("-W", "error"),
         "RuntimeWarning: " + SIZE_MSG.format("QuadExpr", 56, 64), []),
        ('fake("_nucleus", LinExpr=5)', (),
         "TypeError: tarnexpy._nucleus.LinExpr is not a type object", []),
        ('fake("_nucleus", drop=["QuadExpr"])', (),
         "AttributeError: module 'tarnexpy._nucleus' has no attribute 'QuadExpr'", []),
    ],
)
def test_size_checked_binding_of_expression_types(setup, flags, outcome, warned):
    got = run(
        f"""
        {setup}
        print(json.dumps(load()))
        """,
        *flags,
    )
    assert got == [outcome, warned]


@pytest.mark.parametrize(
    "capi, outcome",
    [
        ("{}", "ImportError: tarnexpy._toolbox does not export expected C function _ptr"),
        ('{"_ptr": capsule("int (int)")}',
         "TypeError: C function tarnexpy._toolbox._ptr has wrong signature "
         "(expected void *(PyObject *), got int (int))"),
        ('{"_ptr": 42}',
         "TypeError: C function tarnexpy._toolbox._ptr has wrong signature "
         "(expected void *(PyObject *), got )"),
        (None, "AttributeError: module 'tarnexpy._toolbox' has no attribute '__capi__'"),
    ],
)
def test_binding_of_ptr_checks_the_capsule(capi, outcome):
    setup = ('fake("_toolbox", drop=["__capi__"])' if capi is None
             else f'fake("_toolbox", __capi__={capi})')
    got = run(
        f"""
        {setup}
        print(json.dumps(load()[0]))
        """
    )
    assert got == outcome


@pytest.mark.parametrize(
    "breakage, repair, outcome, propaccess_loaded",
    [
        ("saved = builtins.zip; del builtins.zip", "builtins.zip = saved",
         "NameError: name 'zip' is not defined", False),
        ('sys.modules["collections.abc"] = None', 'del sys.modules["collections.abc"]',
         "ModuleNotFoundError: import of collections.abc halted; None in sys.modules", False),
        ('fake("_nucleus", drop=["_ExprTree"])', "restore()",
         "ImportError: cannot import name _ExprTree", True),
        ('fake("_toolbox", drop=["_sparse_left_matmul_kernel"])', "restore()",
         "ImportError: cannot import name _sparse_left_matmul_kernel", True),
        # The last class statement fails after the six others were made.
        ('fake("_nucleus", GenExpr=bool)', "restore()",
         "TypeError: type 'bool' is not an acceptable base type", True),
    ],
)
def test_failed_load_leaves_nothing_and_next_import_runs_again(
        breakage, repair, outcome, propaccess_loaded):
    got = run(
        f"""
        {breakage}
        first = load()[0]
        after_failure = [n in sys.modules for n in
                         ("tarnexpy._arrayexpr", "tarnexpy._propaccess", "tarnexpy._nucleus")]
        {repair}
        second = load()[0]
        m = sys.modules["tarnexpy._arrayexpr"]
        print(json.dumps([first, after_failure, second,
                          m.MNLExpr.__bases__ == (REAL["_nucleus"].GenExpr,),
                          m._ExprTree is REAL["_nucleus"]._ExprTree]))
        """
    )
    assert got == [outcome, [False, propaccess_loaded, True], "loaded", True, True]


def test_from_import_falls_back_on_submodule_in_sys_modules():
    got = run(
        """
        fake("_nucleus", drop=["_ExprTree"])
        sub = types.ModuleType("tarnexpy._nucleus._ExprTree")
        sys.modules["tarnexpy._nucleus._ExprTree"] = sub
        outcome = load()[0]
        print(json.dumps([outcome, sys.modules["tarnexpy._arrayexpr"]._ExprTree is sub]))
        """
    )
    assert got == ["loaded", True]


def test_second_interpreter_is_refused():
    # A legacy sub-interpreter: in an isolated one, Python refuses the module
    # itself before it runs.
    got = run(SUBINTERPRETERS + textwrap.dedent(
        """
        load()
        interp = new_subinterpreter("legacy")
        if interp is None:
            print(json.dumps(None))
            raise SystemExit
        run_in(interp, '''if True:
            import json
            try:
                import tarnexpy._arrayexpr
                print(json.dumps("loaded"))
            except ImportError as e:
                print(json.dumps("ImportError: %s" % e))
        ''')
        destroy(interp)
        """
    ))
    if got is None:
        pytest.skip("no subinterpreters in this Python")
    assert got == ("ImportError: Interpreter change detected - this module can "
                   "only be loaded into one interpreter per process.")


# ---- the loaded module -------------------------------------------------------

def test_reimport_and_reload_keep_the_module_and_its_classes(ax):
    mvar, tnx_before = ax.MVar, ax.TNX
    saved = sys.modules.pop("tarnexpy._arrayexpr")
    try:
        again = importlib.import_module("tarnexpy._arrayexpr")
    finally:
        sys.modules["tarnexpy._arrayexpr"] = saved
    assert again is ax and again.MVar is mvar
    ax.TNX = "rebound"
    try:
        assert importlib.reload(ax) is ax
        # The body did not run again: the rebinding survives.
        assert ax.MVar is mvar and ax.TNX == "rebound"
    finally:
        ax.TNX = tnx_before


MFUNCTIONS = ["_copy_learr", "_copy_learr_qearr", "_apply_array_manipulation_routine",
              "vstack", "hstack", "concatenate"]
BINDING_ORDER = (
    ["itertools", "Iterable",
     "_attrlist", "_getattrinfo", "_gettypedattrlist", "_prefetchattr", "_settypedattrlist",
     "Constr", "GenConstr", "QConstr", "TempConstr", "Var", "GenExpr", "NLExpr", "_ExprTree",
     "TarnexError", "TNX",
     "_all_refs_match", "_axis_to_axeslist", "_broadcast_shapes", "_isscalar", "_isstr",
     "_matmul_shape", "_dense_matmul_kernel", "_sparse_right_matmul_kernel",
     "_sparse_left_matmul_kernel",
     "MVar", "MLinExpr", "MQuadExpr", "MConstr", "MQConstr", "MGenConstr"]
    + MFUNCTIONS + ["MNLExpr", "__test__"]
)
IMPORT_SYSTEM = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                 "__path__", "__cached__", "__builtins__"}


def test_namespace_holds_the_names_in_binding_order(ax):
    assert [n for n in vars(ax) if n not in IMPORT_SYSTEM] == BINDING_ORDER
    assert ax.__doc__ is None
    assert ax.__builtins__ is builtins
    assert type(ax.__test__) is dict and ax.__test__ == {}
    for hidden in ("__all__", "LinExpr", "QuadExpr", "_ptr", "numpy", "np", "scipy"):
        assert not hasattr(ax, hidden), hidden


@pytest.mark.parametrize(
    "source, names",
    [
        ("itertools", None),
        ("collections.abc", ["Iterable"]),
        ("tarnexpy._propaccess", BINDING_ORDER[2:7]),
        ("tarnexpy._nucleus", BINDING_ORDER[7:15]),
        ("tarnexpy._errkinds", ["TarnexError"]),
        ("tarnexpy._tnx", ["TNX"]),
        ("tarnexpy._toolbox", BINDING_ORDER[17:26]),
    ],
)
def test_imported_names_are_the_sources_objects(ax, source, names):
    module = importlib.import_module(source)
    if names is None:
        assert ax.itertools is module
    for name in names or ():
        assert getattr(ax, name) is getattr(module, name), name


DOCS = {
    "MVar": "Matrix variable handle, acting as an array of Var objects.",
    "MLinExpr": "Matrix linear expression handle, acting as an array of LinExpr objects.",
    "MQuadExpr":
        "Matrix quadratic expression handle, acting as an array of QuadExpr objects.",
    "MConstr": "Matrix constraint handle, acting as an array of Constr objects.",
    "MQConstr":
        "Matrix quadratic constraint handle, acting as an array of QConstr objects.",
    "MGenConstr": None,
    "MNLExpr": "Matrix nonlinear expression handle, acting as an array of NLExpr objects.",
}
CLASS_ATTRS = {
    "MVar": {"__array_priority__": 100},
    "MLinExpr": {"__array_priority__": 100, "_keep_compact": 1},
    "MQuadExpr": {"__array_priority__": 100, "_keep_compact": 1},
    "MConstr": {},
    "MQConstr": {},
    "MGenConstr": {},
    "MNLExpr": {"__array_priority__": 100},
}


@pytest.mark.parametrize("name", list(DOCS))
def test_class_statement(ax, name):
    cls = getattr(ax, name)
    nucleus = importlib.import_module("tarnexpy._nucleus")
    bases = (nucleus.GenExpr,) if name == "MNLExpr" else (object,)
    assert cls.__bases__ == bases
    assert type(cls) is type(bases[0])
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("tarnexpy._arrayexpr", name, name)
    doc = DOCS[name]
    if doc is None:
        assert cls.__doc__ is None
    else:
        # A docstring may open with a line break, as the indented ones do.
        assert cls.__doc__.lstrip().startswith(doc)

    own = vars(cls)
    for attr, value in CLASS_ATTRS[name].items():
        assert type(own[attr]) is int and own[attr] == value
    for attr in {"__array_priority__", "_keep_compact"} - set(CLASS_ATTRS[name]):
        assert attr not in own
    assert not hasattr(ax.MVar, "_keep_compact")

    for absent in ("__slots__", "__hash__", "__init_subclass__", "__len__", "__iter__",
                   "__contains__", "__bool__", "__str__"):
        assert absent not in own or (absent == "__hash__" and own[absent] is None)
    # A class is unhashable exactly when it defines __eq__ itself.
    assert (cls.__hash__ is None) == ("__eq__" in own)


def test_array_handles_and_constraint_handles_hash_differently(ax):
    with pytest.raises(TypeError, match="unhashable"):
        hash(object.__new__(ax.MVar))
    for handle in (ax.MConstr, ax.MQConstr, ax.MGenConstr):
        h = object.__new__(handle)
        assert {h: 1}[h] == 1


def test_functions_see_rebound_module_names(ax, monkeypatch):
    x = object.__new__(ax.MVar)

    class Senses:
        LESS_EQUAL = "le"

    class Refusal(Exception):
        pass

    monkeypatch.setattr(ax, "TNX", Senses)
    monkeypatch.setattr(ax, "TempConstr", lambda *args: args)
    monkeypatch.setattr(ax, "TarnexError", Refusal)
    assert (x <= 3) == (x, "le", 3)
    with pytest.raises(Refusal) as info:
        x != 3
    assert info.value.args == (-1, "Inequality constraints not supported")


def test_imports_go_through_builtins_import_with_the_module_namespace():
    got = run(
        """
        calls = []
        real_import = builtins.__import__
        def recording(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") == "tarnexpy._arrayexpr":
                calls.append([name, list(fromlist) if fromlist else None, level,
                              locals is globals])
            return real_import(name, globals, locals, fromlist, level)
        builtins.__import__ = recording
        outcome = load()[0]
        builtins.__import__ = real_import
        print(json.dumps([outcome, calls]))
        """
    )
    assert got[0] == "loaded"
    assert got[1] == [
        ["itertools", None, 0, True],
        ["collections.abc", ["Iterable"], 0, True],
        ["tarnexpy._propaccess", BINDING_ORDER[2:7], 0, True],
        ["tarnexpy._nucleus", BINDING_ORDER[7:15], 0, True],
        ["tarnexpy._errkinds", ["TarnexError"], 0, True],
        ["tarnexpy._tnx", ["TNX"], 0, True],
        ["tarnexpy._toolbox", BINDING_ORDER[17:26], 0, True],
    ]


def test_base_with_mro_entries_is_resolved_as_a_class_statement_does():
    got = run(
        """
        real = REAL["_nucleus"].GenExpr
        class Alias:
            def __mro_entries__(self, bases):
                return (real,)
        alias = Alias()
        fake("_nucleus", GenExpr=alias)
        outcome = load()[0]
        m = sys.modules["tarnexpy._arrayexpr"]
        print(json.dumps([outcome, m.MNLExpr.__bases__ == (real,),
                          m.MNLExpr.__orig_bases__ == (alias,),
                          "__orig_bases__" in vars(m.MVar)]))
        """
    )
    assert got == ["loaded", True, True, False]


# ---- the native functions of the members -----------------------------------

@pytest.mark.parametrize(
    "member, args, kwargs",
    [
        ("diagonal", (), {}),
        ("diagonal", (1, 2, 3, 4, 5), {}),
        ("diagonal", (1, 2, 3, 4, 5), {"bogus": 1}),
        ("diagonal", (1, 2), {"offset": 3}),
        ("diagonal", (), {"offset": 1, "axis2": 2}),
        ("copy", (1, 2), {}),
        ("copy", (), {"other": 1}),
        ("_indexed_data", (), {}),
        ("_indexed_data", (1,), {}),
        ("reshape", (), {"order": "C"}),
        ("reshape", (1, 2), {"shape": (2,)}),
        ("setAttr", (1, 2, 3), {"value": 4}),
    ],
)
def test_binding_errors_are_worded_as_for_python_functions(ax, member, args, kwargs):
    func = getattr(ax.MVar, member)
    errors = []
    for f in (func, python_twin(func)):
        with pytest.raises(TypeError) as info:
            f(*args, **kwargs)
        errors.append(str(info.value))
    assert errors[0] == errors[1]


def test_function_attributes(ax):
    f = ax.MVar.diagonal
    assert f.__globals__ is vars(ax)
    assert (f.__name__, f.__qualname__, f.__module__) == (
        "diagonal", "MVar.diagonal", "tarnexpy._arrayexpr")
    x = object.__new__(ax.MVar)
    assert x.diagonal.__func__ is f and x.diagonal.__self__ is x
    assert f.__get__(None, ax.MVar) is f


def test_rebound_builtins_of_the_module_are_the_fallback(ax, monkeypatch):
    x = object.__new__(ax.MVar)
    own_builtins = dict(vars(builtins), TempConstr=lambda *args: ("own",) + args)
    monkeypatch.delattr(ax, "TempConstr")
    monkeypatch.setattr(ax, "__builtins__", own_builtins)
    assert (x <= 3)[:2] == ("own", x)
    monkeypatch.setattr(ax, "__builtins__", builtins)
    with pytest.raises(NameError, match="name 'TempConstr' is not defined"):
        x <= 3


# Native entries that an operand's Python code reaches again: h.__float__,
# str(s), f.dtype and the product's callback run the expression once more,
# native entry within native entry, one Python frame between two entries. The expressions enter
# native code as a function of the modules, a pybind11 function, or a slot
# (number, init, getset, repr) or method of a type.
REENTRY = {
    "mvar-shape": "x.shape",  # x's array is x itself
    "le * h": "le * h",
    "q * h": "q * h",
    "h * le": "h * le",
    "v * h": "v * h",
    "LinExpr([h], [v])": "LinExpr([h], [v])",
    "LinExpr(h, v)": "LinExpr(h, v)",
    "le._mul(h)": "le._mul(h)",
    "le.constant = h": "setattr(le, 'constant', h)",
    "repr(TempConstr)": "repr(tc)",
    "str(TarnexError)": "str(err)",
    "_isscalar": "_isscalar(f)",
    "_dense_matmul_kernel": "_dense_matmul_kernel(cells, cells, f_multiply=callback, f_sum=sum)",
}

# Where the expression runs: the main thread with the stack it was given, a
# thread with a 1 MiB stack, and the main thread limited to 1 MiB.
STACKS = {
    "main-thread": (0, None),
    "1MiB-thread": (1 << 20, None),
    "1MiB-main-thread": (0, 1 << 20),
}


@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("case", REENTRY)
def test_endless_reentry_ends_in_recursion_error(case, stack):
    thread_stack, stack_limit = STACKS[stack]
    expr = REENTRY[case]
    got = run(
        f"""
        import threading
        import numpy as np
        from tarnexpy._arrayexpr import MVar
        from tarnexpy._errkinds import TarnexError
        from tarnexpy._nucleus import LinExpr, TempConstr
        from tarnexpy._toolbox import _dense_matmul_kernel, _isscalar

        m = tarnexpy.Model()
        v = m.addVar(name="v")
        m.update()
        le, q = 2 * v + 1, v * v
        x = MVar(np.empty(0, dtype=object))
        x.__dict__["_vararr"] = x

        class H(int):
            def __float__(self):
                return {expr}

        class S:
            def __str__(self):
                return {expr}

        class F(np.float32):
            @property
            def dtype(self):
                return {expr}

        def callback(a, b):
            return {expr}

        h, f, tc, err = H(2), F(1), TempConstr(S(), "<", 0), TarnexError(1, S())
        cells = np.ones((1, 1), dtype=object)

        def endless():
            global outcome
            try:
                {expr}
                outcome = "returned"
            except RecursionError as e:
                outcome = str(e)

        if {thread_stack}:
            threading.stack_size({thread_stack})
            worker = threading.Thread(target=endless)
            worker.start()
            worker.join()
        else:
            endless()
        print(json.dumps(outcome))
        """,
        stack_limit=stack_limit,
    )
    assert got.startswith("maximum recursion depth exceeded")


def test_calls_keep_reference_counts(ax):
    token = object()
    x = object.__new__(ax.MVar)
    func_type = type(ax.MVar.copy)

    def calls():
        for member, args, kwargs in [
            (ax.MVar.reshape, (token, token, token), {"bogus": token}),  # star tuple made
            (ax.MVar.reshape, (), {"order": token}),
            (ax.MVar.diagonal, (token,), {"offset": token, "nope": token}),
            (ax.MVar.diagonal, (token, token), {"offset": token}),
            (ax.MVar.diagonal, (token,) * 5, {}),
            (ax.MVar.diagonal, (), {}),
        ]:
            with pytest.raises(TypeError):
                member(*args, **kwargs)
        with pytest.raises(AttributeError):  # reaches the member's body
            ax.MVar.reshape(token, token, token, order=token)
        with pytest.raises(AttributeError):
            x.diagonal(token, axis1=token)

    assert_no_leaks(calls, operands=(token, func_type), times=400)


def test_function_objects_are_released_and_collected():
    got = run(
        """
        import gc, weakref
        gc.disable()
        fake("_nucleus", GenExpr=bool)  # the load fails after six classes were made

        def discarded_mvar():
            load()
            return next(o for o in gc.get_objects() if isinstance(o, type)
                        and o.__name__ == "MVar" and o.__module__ == "tarnexpy._arrayexpr")

        func = discarded_mvar().copy
        func_type = type(func)
        gc.collect()
        counts = [sys.getrefcount(func_type)]
        for _ in range(3):
            discarded_mvar()
            gc.collect()
            counts.append(sys.getrefcount(func_type))

        func.__module__ = func  # a cycle through the function alone
        func.__dict__["me"] = func
        alive = weakref.ref(func)
        del func
        gc.collect()
        try:
            func_type()
            made = True
        except TypeError as e:
            made = str(e)
        print(json.dumps([len(set(counts)), alive() is None, made]))
        """
    )
    assert got == [1, True, "cannot create 'tarnexpy.native_function' instances"]
