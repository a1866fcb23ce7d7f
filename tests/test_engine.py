"""The engine library stand-in, called directly through ctypes."""

import ctypes
import pathlib

import pytest

import tarnexpy

OK = 0
OUT_OF_MEMORY = 3001
NULL_ARGUMENT = 3002
INVALID_ARGUMENT = 3003
UNKNOWN_ATTRIBUTE = 3004
DATA_NOT_AVAILABLE = 3005
INDEX_OUT_OF_RANGE = 3006
NOT_SETTABLE = 3007
TYPE_MISMATCH = 3008
IN_PROGRESS = 3010

INFINITY = 1e100
UNDEFINED = 1e101

P, S, I = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
CTYPE = {"char": ctypes.c_char, "int": ctypes.c_int, "dbl": ctypes.c_double,
         "str": ctypes.c_char_p}
TYPE_CODE = {"char": 0, "int": 1, "dbl": 2, "str": 3}

# name, type, owner kind, settable
CATALOGUE = [
    ("NumVars", "int", 0, 0), ("NumConstrs", "int", 0, 0),
    ("NumQConstrs", "int", 0, 0), ("NumGenConstrs", "int", 0, 0),
    ("Status", "int", 0, 0), ("BarIterCount", "int", 0, 0),
    ("ObjVal", "dbl", 0, 0), ("ObjBound", "dbl", 0, 0),
    ("ObjBoundC", "dbl", 0, 0), ("IterCount", "dbl", 0, 0),
    ("NodeCount", "dbl", 0, 0), ("OpenNodeCount", "dbl", 0, 0),
    ("ModelSense", "int", 0, 1), ("ObjCon", "dbl", 0, 1),
    ("ModelName", "str", 0, 1), ("ModelType", "char", 0, 1),
    ("LB", "dbl", 1, 1), ("UB", "dbl", 1, 1), ("Obj", "dbl", 1, 1),
    ("VType", "char", 1, 1), ("VarName", "str", 1, 1),
    ("BranchPriority", "int", 1, 1), ("Start", "dbl", 1, 1),
    ("X", "dbl", 1, 0), ("RC", "dbl", 1, 0), ("VBasis", "int", 1, 0),
    ("Sense", "char", 2, 1), ("RHS", "dbl", 2, 1), ("ConstrName", "str", 2, 1),
    ("Lazy", "int", 2, 1), ("Pi", "dbl", 2, 0), ("Slack", "dbl", 2, 0),
    ("CBasis", "int", 2, 0),
    ("QCSense", "char", 4, 1), ("QCRHS", "dbl", 4, 1), ("QCName", "str", 4, 1),
    ("QCPriority", "int", 4, 1), ("QCPi", "dbl", 4, 0),
    ("QCSlack", "dbl", 4, 0), ("IISQConstr", "int", 4, 0),
    ("GenConstrName", "str", 5, 1), ("GenConstrKind", "char", 5, 1),
    ("GenConstrType", "int", 5, 0), ("FuncPieceError", "dbl", 5, 1),
    ("IISGenConstr", "int", 5, 0), ("IISGenConstrForce", "int", 5, 1),
]
INFO = {name: (TYPE_CODE[t], owner, settable)
        for name, t, owner, settable in CATALOGUE}
TYPE = {name: t for name, t, _, _ in CATALOGUE}
OWNER = {name: owner for name, _, owner, _ in CATALOGUE}
SOLUTION = ["X", "RC", "VBasis", "Pi", "Slack", "CBasis", "QCPi", "QCSlack",
            "IISQConstr", "IISGenConstr", "BarIterCount", "ObjVal", "ObjBound",
            "ObjBoundC", "IterCount", "NodeCount", "OpenNodeCount"]
ASYNC = ["Status", "BarIterCount", "ObjVal", "ObjBound", "ObjBoundC",
         "IterCount", "NodeCount", "OpenNodeCount"]
# elements of each kind in the `model` fixture
COUNT = {1: 3, 2: 2, 4: 1, 5: 1}


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(str(pathlib.Path(tarnexpy.__file__).parent / ".libs"
                          / "libtarnex120.so"))
    sigs = {
        "TNXloadenv": [P], "TNXnewmodel": [P, P, S], "TNXfreemodel": [P],
        "TNXupdatemodel": [P], "TNXsetbusy": [P, I], "TNXtestsetwritable": [P, I],
        "TNXaddvars": [P, I, P, P, P, P, P],
        "TNXaddconstrs": [P, I, I, P, P, P, P, P, P],
        "TNXaddqconstr": [P, I, P, P, I, P, P, P, ctypes.c_char,
                          ctypes.c_double, S],
        "TNXaddgenconstr": [P, I, I, S],
        "TNXgetattrinfo": [P, S, P, P, P], "TNXgetnumattributes": [P],
        "TNXgetattrname": [P, I, P], "TNXprefetchattr": [P, S],
    }
    for kind in ("vars", "constrs", "qconstrs", "genconstrs"):
        sigs[f"TNXdel{kind}"] = [P, I, P]
    for t, ct in CTYPE.items():
        sigs[f"TNXget{t}attrelement"] = [P, S, I, P]
        sigs[f"TNXset{t}attrelement"] = [P, S, I, ct]
        sigs[f"TNXget{t}attrlist"] = [P, S, I, P, P]
        sigs[f"TNXset{t}attrlist"] = [P, S, I, P, P]
        if t != "char":
            sigs[f"TNXget{t}attr"] = [P, S, P]
            sigs[f"TNXset{t}attr"] = [P, S, ct]
    for name, argtypes in sigs.items():
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = argtypes, ctypes.c_int
    for name, restype in (("TNXgeterrormsg", S), ("TNXgetenverrormsg", S),
                          ("TNXgetenv", P), ("TNXfreeenv", None)):
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = [P], restype
    return lib


@pytest.fixture(scope="module")
def env(lib):
    envp = P()
    assert lib.TNXloadenv(ctypes.byref(envp)) == OK
    yield envp.value
    lib.TNXfreeenv(envp.value)


def new_model(lib, env, name=b"m"):
    m = P()
    assert lib.TNXnewmodel(env, ctypes.byref(m), name) == OK
    return m.value


def add_vars(lib, m, names, vtype=None):
    n = len(names)
    vt = ctypes.create_string_buffer(vtype, n) if vtype else None
    return lib.TNXaddvars(m, n, None, None, None, vt, (S * n)(*names))


def add_constr(lib, m, ind, sense=b"<", rhs=0.0, name=b""):
    n = len(ind)
    return lib.TNXaddconstrs(m, 1, n, (I * 1)(0), (I * n)(*ind),
                             (ctypes.c_double * n)(*[1.0] * n),
                             ctypes.create_string_buffer(sense, 1),
                             (ctypes.c_double * 1)(rhs), (S * 1)(name))


@pytest.fixture
def model(lib, env):
    """3 variables, 2 linear, 1 quadratic and 1 general constraint, updated."""
    m = new_model(lib, env)
    assert add_vars(lib, m, [b"v0", b"v1", b"v2"], b"CIB") == OK
    assert lib.TNXupdatemodel(m) == OK
    assert lib.TNXaddconstrs(
        m, 2, 3, (I * 2)(0, 2), (I * 3)(0, 1, 2), (ctypes.c_double * 3)(1, 2, 3),
        b"<=", (ctypes.c_double * 2)(4.0, 5.0), (S * 2)(b"c0", b"c1")) == OK
    assert lib.TNXaddqconstr(m, 1, (I * 1)(0), (ctypes.c_double * 1)(1.0),
                             1, (I * 1)(1), (I * 1)(2), (ctypes.c_double * 1)(1.0),
                             b">", 6.0, b"q0") == OK
    assert lib.TNXaddgenconstr(m, 1, 2, b"g0") == OK
    assert lib.TNXupdatemodel(m) == OK
    yield m
    assert lib.TNXfreemodel(m) == OK


def errmsg(lib, m):
    return lib.TNXgeterrormsg(m).decode()


def get_list(lib, m, name, ind, t=None):
    t = t or TYPE[name]
    n = len(ind)
    values = (CTYPE[t] * max(n, 1))()
    rc = getattr(lib, f"TNXget{t}attrlist")(m, name.encode(), n,
                                             (I * max(n, 1))(*ind), values)
    return rc, [values[k] for k in range(n)]


def set_list(lib, m, name, ind, values, t=None):
    t = t or TYPE[name]
    n = len(ind)
    return getattr(lib, f"TNXset{t}attrlist")(
        m, name.encode(), n, (I * max(n, 1))(*ind),
        (CTYPE[t] * max(n, 1))(*values))


def get_elem(lib, m, name, i, t=None):
    t = t or TYPE[name]
    out = CTYPE[t]()
    rc = getattr(lib, f"TNXget{t}attrelement")(m, name.encode(), i,
                                                ctypes.byref(out))
    return rc, out.value


def get_model_attr(lib, m, name, t=None):
    t = t or TYPE[name]
    out = CTYPE[t]()
    rc = getattr(lib, f"TNXget{t}attr")(m, name.encode(), ctypes.byref(out))
    return rc, out.value


def sample_values(name, n):
    t = TYPE[name]
    if t == "char":
        return [b"=" if "Sense" in name else b"I"] * n
    if t == "int":
        return list(range(7, 7 + n))
    if t == "dbl":
        return [0.5 + k for k in range(n)]
    return [b"n%d" % k for k in range(n)]


# ---- catalogue ---------------------------------------------------------------

def test_catalogue_lists_every_name_in_engine_order(lib, model):
    n = lib.TNXgetnumattributes(model)
    names = []
    for i in range(n):
        out = ctypes.c_char_p()
        assert lib.TNXgetattrname(model, i, ctypes.byref(out)) == OK
        names.append(out.value.decode())
    assert names == [c[0] for c in CATALOGUE]
    out = ctypes.c_char_p(b"untouched")
    for i in (-1, n):
        assert lib.TNXgetattrname(model, i, ctypes.byref(out)) == INDEX_OUT_OF_RANGE
        assert str(i) in errmsg(lib, model)
    assert out.value == b"untouched"
    assert lib.TNXgetnumattributes(None) == 0


@pytest.mark.parametrize("name", [c[0] for c in CATALOGUE])
def test_attribute_info(lib, model, name):
    spellings = {name, name.lower(), name.upper()}
    for spelling in spellings:
        out = [ctypes.c_int(-9) for _ in range(3)]
        assert lib.TNXgetattrinfo(model, spelling.encode(),
                                  *map(ctypes.byref, out)) == OK
        assert tuple(o.value for o in out) == INFO[name]
    # NULL outputs are skipped
    owner = ctypes.c_int(-9)
    assert lib.TNXgetattrinfo(model, name.encode(), None, ctypes.byref(owner),
                              None) == OK
    assert owner.value == INFO[name][1]


def test_attribute_info_failures(lib, model):
    out = ctypes.c_int(-9)
    assert lib.TNXgetattrinfo(model, b"Nonsense", ctypes.byref(out), None,
                              None) == UNKNOWN_ATTRIBUTE
    assert errmsg(lib, model) == "Unknown attribute 'Nonsense'"
    assert lib.TNXgetattrinfo(model, None, ctypes.byref(out), None,
                              None) == NULL_ARGUMENT
    assert lib.TNXgetattrinfo(None, b"LB", ctypes.byref(out), None,
                              None) == NULL_ARGUMENT
    assert out.value == -9
    assert lib.TNXprefetchattr(model, b"x") == OK
    assert lib.TNXprefetchattr(model, b"Nonsense") == UNKNOWN_ATTRIBUTE


# ---- values --------------------------------------------------------------------

@pytest.mark.parametrize("name, expected", [
    ("LB", [0.0] * 3), ("UB", [INFINITY] * 3), ("Obj", [0.0] * 3),
    ("VType", [b"C", b"I", b"B"]), ("VarName", [b"v0", b"v1", b"v2"]),
    ("BranchPriority", [0] * 3), ("Start", [UNDEFINED] * 3),
    ("Sense", [b"<", b"="]), ("RHS", [4.0, 5.0]), ("ConstrName", [b"c0", b"c1"]),
    ("Lazy", [0, 0]),
    ("QCSense", [b">"]), ("QCRHS", [6.0]), ("QCName", [b"q0"]), ("QCPriority", [0]),
    ("GenConstrName", [b"g0"]), ("GenConstrKind", [b"N"]), ("GenConstrType", [1]),
    ("FuncPieceError", [1e-3]), ("IISGenConstrForce", [-1]),
])
def test_values_of_added_elements(lib, model, name, expected):
    n = len(expected)
    assert get_list(lib, model, name, list(range(n))) == (OK, expected)
    assert get_elem(lib, model, name, n - 1) == (OK, expected[-1])


@pytest.mark.parametrize("name, expected", [
    ("NumVars", 3), ("NumConstrs", 2), ("NumQConstrs", 1), ("NumGenConstrs", 1),
    ("Status", 1), ("ModelSense", 1), ("ObjCon", 0.0), ("ModelName", b"m"),
])
def test_model_attribute_defaults(lib, model, name, expected):
    assert get_model_attr(lib, model, name) == (OK, expected)


@pytest.mark.parametrize("name", [n for n, _, owner, s in CATALOGUE
                                  if owner and s])
def test_element_writes_read_back(lib, model, name):
    n = COUNT[OWNER[name]]
    values = sample_values(name, n)
    ind = list(reversed(range(n)))
    assert set_list(lib, model, name, ind, values) == OK
    assert get_list(lib, model, name, ind) == (OK, values)
    t = TYPE[name]
    assert getattr(lib, f"TNXset{t}attrelement")(model, name.encode(), 0,
                                                  values[-1]) == OK
    assert get_elem(lib, model, name, 0) == (OK, values[-1])


@pytest.mark.parametrize("name, value", [
    ("ModelSense", -1), ("ObjCon", 2.5), ("ModelName", b"renamed"),
])
def test_model_writes_read_back(lib, model, name, value):
    setter = getattr(lib, f"TNXset{TYPE[name]}attr")
    assert setter(model, name.lower().encode(), value) == OK
    assert get_model_attr(lib, model, name) == (OK, value)


@pytest.mark.parametrize("name, bad", [
    ("VType", b"X"), ("Sense", b"!"), ("QCSense", b"\0"),
])
def test_invalid_char_values_are_refused_whole(lib, model, name, bad):
    n = COUNT[OWNER[name]]
    rc, before = get_list(lib, model, name, list(range(n)))
    good = sample_values(name, 1)[0]
    assert set_list(lib, model, name, [0, n - 1], [good, bad]) == INVALID_ARGUMENT
    assert name in errmsg(lib, model)
    assert get_list(lib, model, name, list(range(n))) == (OK, before)


# ---- errors --------------------------------------------------------------------

CALLS = ["get element", "set element", "get list", "set list"]


def call(lib, m, how, name, index):
    t = TYPE[name]
    value = sample_values(name, 1)[0]
    if how == "get element":
        return get_elem(lib, m, name, index)[0]
    if how == "set element":
        return getattr(lib, f"TNXset{t}attrelement")(m, name.encode(), index, value)
    if how == "get list":
        return get_list(lib, m, name, [0, index])[0]
    return set_list(lib, m, name, [0, index], [value, value])


@pytest.mark.parametrize("how", CALLS)
@pytest.mark.parametrize("name", ["LB", "VType", "VarName", "Lazy", "QCRHS",
                                  "GenConstrName"])
@pytest.mark.parametrize("where", ["-1", "-2", "count"])
def test_index_out_of_range(lib, model, how, name, where):
    index = {"-1": -1, "-2": -2, "count": COUNT[OWNER[name]]}[where]
    rc, before = get_list(lib, model, name, [0])
    assert call(lib, model, how, name, index) == INDEX_OUT_OF_RANGE
    assert errmsg(lib, model) == (
        f"Index {index} out of range for attribute '{name}'")
    assert get_list(lib, model, name, [0]) == (OK, before)


def test_failed_list_read_writes_nothing(lib, model):
    values = (ctypes.c_double * 2)(-7.0, -7.0)
    assert lib.TNXgetdblattrlist(model, b"LB", 2, (I * 2)(0, 3),
                                 values) == INDEX_OUT_OF_RANGE
    assert list(values) == [-7.0, -7.0]


@pytest.mark.parametrize("fn", ["TNXgetdblattrlist", "TNXsetdblattrlist",
                                "TNXgetstrattrlist", "TNXsetstrattrlist"])
def test_list_lengths(lib, model, fn):
    name = b"UB" if "dbl" in fn else b"VarName"
    f = getattr(lib, fn)
    assert f(model, name, 0, None, None) == OK
    assert f(model, name, -1, None, None) == INVALID_ARGUMENT
    assert "-1" in errmsg(lib, model)
    assert f(model, name, 1, None, None) == NULL_ARGUMENT
    assert f(model, name, 1, (I * 1)(0), None) == NULL_ARGUMENT


@pytest.mark.parametrize("fn, name, args, status", [
    ("TNXgetintattr", b"ObjVal", [ctypes.byref(ctypes.c_int())], TYPE_MISMATCH),
    ("TNXgetdblattr", b"LB", [ctypes.byref(ctypes.c_double())], TYPE_MISMATCH),
    ("TNXsetstrattr", b"VarName", [b"x"], TYPE_MISMATCH),
    ("TNXgetdblattrelement", b"ObjCon", [0, ctypes.byref(ctypes.c_double())],
     TYPE_MISMATCH),
    ("TNXgetintattrelement", b"LB", [0, ctypes.byref(ctypes.c_int())],
     TYPE_MISMATCH),
    ("TNXsetcharattrelement", b"VarName", [0, b"x"], TYPE_MISMATCH),
    ("TNXgetdblattrlist", b"Sense", [1, (I * 1)(0), (ctypes.c_double * 1)()],
     TYPE_MISMATCH),
    ("TNXgetdblattrelement", b"Nonsense", [0, ctypes.byref(ctypes.c_double())],
     UNKNOWN_ATTRIBUTE),
    ("TNXsetintattr", b"NumVars", [5], NOT_SETTABLE),
    ("TNXsetintattrelement", b"GenConstrType", [0, 2], NOT_SETTABLE),
    ("TNXsetdblattrelement", b"X", [0, 1.0], NOT_SETTABLE),
    ("TNXsetstrattrelement", b"VarName", [0, None], NULL_ARGUMENT),
    ("TNXsetstrattr", b"ModelName", [None], NULL_ARGUMENT),
    ("TNXgetintattr", b"NumVars", [None], NULL_ARGUMENT),
])
def test_refused_calls(lib, model, fn, name, args, status):
    assert getattr(lib, fn)(model, name, *args) == status
    assert errmsg(lib, model)
    if status == NOT_SETTABLE:
        assert errmsg(lib, model) == f"Attribute '{name.decode()}' cannot be set"


def test_null_model(lib):
    out = ctypes.c_double()
    assert lib.TNXgetdblattr(None, b"ObjCon", ctypes.byref(out)) == NULL_ARGUMENT
    assert lib.TNXupdatemodel(None) == NULL_ARGUMENT
    assert lib.TNXfreemodel(None) == NULL_ARGUMENT
    assert lib.TNXgeterrormsg(None) == b""
    assert lib.TNXgetenverrormsg(None) == b""
    assert lib.TNXgetenv(None) is None


def test_error_text_stays_until_the_next_error(lib, env, model):
    assert errmsg(lib, model) == ""
    assert get_elem(lib, model, "LB", 9)[0] == INDEX_OUT_OF_RANGE
    first = errmsg(lib, model)
    assert get_elem(lib, model, "LB", 0) == (OK, 0.0)
    assert errmsg(lib, model) == first
    assert get_elem(lib, model, "lb", -1, "dbl")[0] == INDEX_OUT_OF_RANGE
    assert errmsg(lib, model) == "Index -1 out of range for attribute 'LB'"
    # environment errors are kept apart from the model's
    assert lib.TNXnewmodel(env, None, b"x") == NULL_ARGUMENT
    assert lib.TNXgetenverrormsg(env).decode() != ""
    assert errmsg(lib, model) == "Index -1 out of range for attribute 'LB'"
    assert lib.TNXgetenv(model) == env


def test_environment_outlives_its_models(lib):
    envp = P()
    assert lib.TNXloadenv(ctypes.byref(envp)) == OK
    m = new_model(lib, envp.value)
    lib.TNXfreeenv(envp.value)
    assert lib.TNXnewmodel(lib.TNXgetenv(m), None, b"") == NULL_ARGUMENT
    assert lib.TNXgetenverrormsg(lib.TNXgetenv(m))
    assert lib.TNXfreemodel(m) == OK


# ---- solution values and test support ----------------------------------------

@pytest.mark.parametrize("name", SOLUTION)
def test_solution_values_need_writing_first(lib, model, name):
    owner, t = OWNER[name], TYPE[name]
    value = 3 if t == "int" else 2.5
    if owner == 0:
        read = lambda: get_model_attr(lib, model, name)
        write = lambda: getattr(lib, f"TNXset{t}attr")(model, name.encode(), value)
        expected = value
    else:
        n = COUNT[owner]
        read = lambda: get_list(lib, model, name, list(range(n)))
        write = lambda: set_list(lib, model, name, list(range(n)), [value] * n)
        expected = [value] * n
    assert read()[0] == DATA_NOT_AVAILABLE
    assert errmsg(lib, model) == f"Unable to retrieve attribute '{name}'"
    assert write() == NOT_SETTABLE
    assert lib.TNXtestsetwritable(model, 1) == OK
    assert write() == OK
    assert lib.TNXtestsetwritable(model, 0) == OK
    assert read() == (OK, expected)
    assert write() == NOT_SETTABLE
    # an update without changes keeps the values, a structural one drops them
    assert lib.TNXupdatemodel(model) == OK
    assert read() == (OK, expected)
    assert add_vars(lib, model, [b"new"]) == OK
    assert lib.TNXupdatemodel(model) == OK
    assert read()[0] == DATA_NOT_AVAILABLE


def test_status_and_counts_under_test_support(lib, model):
    lib.TNXtestsetwritable(model, 1)
    assert lib.TNXsetintattr(model, b"Status", 2) == OK
    assert lib.TNXsetintattr(model, b"NumVars", 7) == NOT_SETTABLE
    assert get_model_attr(lib, model, "Status") == (OK, 2)
    assert lib.TNXdelconstrs(model, 1, (I * 1)(0)) == OK
    assert lib.TNXupdatemodel(model) == OK
    assert get_model_attr(lib, model, "Status") == (OK, 1)


# ---- busy --------------------------------------------------------------------

@pytest.fixture
def busy_model(lib, model):
    lib.TNXtestsetwritable(model, 1)
    assert lib.TNXsetdblattr(model, b"ObjVal", 42.0) == OK
    lib.TNXtestsetwritable(model, 0)
    assert lib.TNXsetbusy(model, 1) == OK
    yield model
    lib.TNXsetbusy(model, 0)


@pytest.mark.parametrize("name", [b"LB", b"Status", b"objval", b"Nonsense"])
def test_busy_refuses_attribute_info(lib, busy_model, name):
    out = ctypes.c_int(-9)
    assert lib.TNXgetattrinfo(busy_model, name, ctypes.byref(out), None,
                              None) == IN_PROGRESS
    assert out.value == -9
    assert "optimization is in progress" in errmsg(lib, busy_model)


@pytest.mark.parametrize("name, expected", [
    ("Status", (OK, 1)), ("STATUS", (OK, 1)), ("BarIterCount", DATA_NOT_AVAILABLE),
    ("ObjVal", (OK, 42.0)), ("objval", (OK, 42.0)),
    ("ObjBound", DATA_NOT_AVAILABLE), ("ObjBoundC", DATA_NOT_AVAILABLE),
    ("IterCount", DATA_NOT_AVAILABLE), ("NodeCount", DATA_NOT_AVAILABLE),
    ("OpenNodeCount", DATA_NOT_AVAILABLE),
])
def test_busy_answers_asynchronous_reads(lib, busy_model, name, expected):
    t = next(TYPE[n] for n in TYPE if n.lower() == name.lower())
    rc, value = get_model_attr(lib, busy_model, name, t)
    if isinstance(expected, tuple):
        assert (rc, value) == expected
    else:
        assert rc == expected


@pytest.mark.parametrize("attempt", [
    lambda lib, m: get_model_attr(lib, m, "NumVars")[0],
    lambda lib, m: get_model_attr(lib, m, "ModelName")[0],
    lambda lib, m: lib.TNXsetdblattr(m, b"ObjCon", 1.0),
    lambda lib, m: get_elem(lib, m, "LB", 0)[0],
    lambda lib, m: get_list(lib, m, "VarName", [0])[0],
    lambda lib, m: set_list(lib, m, "UB", [0], [1.0]),
    lambda lib, m: lib.TNXprefetchattr(m, b"X"),
    lambda lib, m: lib.TNXgetattrname(m, 0, ctypes.byref(ctypes.c_char_p())),
    lambda lib, m: add_vars(lib, m, [b"x"]),
    lambda lib, m: add_constr(lib, m, [0]),
    lambda lib, m: lib.TNXaddgenconstr(m, 1, 0, b""),
    lambda lib, m: lib.TNXdelvars(m, 1, (I * 1)(0)),
    lambda lib, m: lib.TNXupdatemodel(m),
])
def test_busy_refuses_everything_else(lib, busy_model, attempt):
    assert attempt(lib, busy_model) == IN_PROGRESS
    assert lib.TNXgetnumattributes(busy_model) == 0
    lib.TNXsetbusy(busy_model, 0)
    assert attempt(lib, busy_model) == OK


# ---- strings -------------------------------------------------------------------

def test_returned_strings_stay_valid_until_rewritten(lib, model):
    ptr = ctypes.c_void_p()
    assert lib.TNXgetstrattrelement(model, b"VarName", 1, ctypes.byref(ptr)) == OK
    name_ptr = ctypes.c_void_p()
    assert lib.TNXgetstrattr(model, b"ModelName", ctypes.byref(name_ptr)) == OK
    # other writes, growth and compaction of the columns
    assert lib.TNXsetstrattrelement(model, b"VarName", 0, b"other" * 10) == OK
    assert add_vars(lib, model, [b"w%d" % k for k in range(1000)]) == OK
    assert lib.TNXdelvars(model, 1, (I * 1)(0)) == OK
    assert lib.TNXupdatemodel(model) == OK
    assert ctypes.string_at(ptr.value) == b"v1"
    assert ctypes.string_at(name_ptr.value) == b"m"
    assert get_elem(lib, model, "VarName", 0) == (OK, b"v1")


# ---- lazy update ---------------------------------------------------------------

def test_pending_and_removed_elements_across_update(lib, model):
    assert add_vars(lib, model, [b"a", b"b"]) == OK
    assert lib.TNXdelvars(model, 2, (I * 2)(1, 1)) == OK
    # nothing moves before the update
    assert get_model_attr(lib, model, "NumVars") == (OK, 3)
    assert get_elem(lib, model, "VarName", 1) == (OK, b"v1")
    assert get_elem(lib, model, "VarName", 3)[0] == INDEX_OUT_OF_RANGE
    assert add_constr(lib, model, [3]) == INDEX_OUT_OF_RANGE
    assert lib.TNXaddgenconstr(model, 1, 3, b"") == INDEX_OUT_OF_RANGE
    assert lib.TNXdelvars(model, 1, (I * 1)(3)) == INDEX_OUT_OF_RANGE
    assert lib.TNXdelgenconstrs(model, 1, (I * 1)(-1)) == INDEX_OUT_OF_RANGE
    assert lib.TNXupdatemodel(model) == OK
    assert get_model_attr(lib, model, "NumVars") == (OK, 4)
    assert get_list(lib, model, "VarName", [0, 1, 2, 3]) == (
        OK, [b"v0", b"v2", b"a", b"b"])
    assert get_list(lib, model, "VType", [0, 1, 2, 3]) == (
        OK, [b"C", b"B", b"C", b"C"])
    assert add_constr(lib, model, [3], b"=", 1.5, b"c2") == OK
    assert lib.TNXdelconstrs(model, 1, (I * 1)(0)) == OK
    assert lib.TNXupdatemodel(model) == OK
    assert get_list(lib, model, "ConstrName", [0, 1]) == (OK, [b"c1", b"c2"])
    assert get_list(lib, model, "RHS", [0, 1]) == (OK, [5.0, 1.5])


@pytest.mark.parametrize("attempt, status", [
    (lambda lib, m: add_vars(lib, m, [b"x"], b"Z"), INVALID_ARGUMENT),
    (lambda lib, m: add_constr(lib, m, [0], b"!"), INVALID_ARGUMENT),
    (lambda lib, m: add_constr(lib, m, [-1]), INDEX_OUT_OF_RANGE),
    (lambda lib, m: lib.TNXaddconstrs(m, 2, 1, (I * 2)(1, 0), (I * 1)(0),
                                      (ctypes.c_double * 1)(1), b"<<",
                                      (ctypes.c_double * 2)(), None),
     INVALID_ARGUMENT),
    (lambda lib, m: lib.TNXaddconstrs(m, 1, 1, None, None, None, b"<",
                                      (ctypes.c_double * 1)(), None),
     NULL_ARGUMENT),
    (lambda lib, m: lib.TNXaddqconstr(m, 0, None, None, 1, (I * 1)(0),
                                      (I * 1)(5), (ctypes.c_double * 1)(1),
                                      b"<", 0.0, b""), INDEX_OUT_OF_RANGE),
    (lambda lib, m: lib.TNXaddqconstr(m, 0, None, None, 0, None, None, None,
                                      b"?", 0.0, b""), INVALID_ARGUMENT),
    (lambda lib, m: lib.TNXaddgenconstr(m, 99, 0, b""), INVALID_ARGUMENT),
    (lambda lib, m: lib.TNXaddvars(m, -1, None, None, None, None, None),
     INVALID_ARGUMENT),
    (lambda lib, m: lib.TNXdelvars(m, -1, None), INVALID_ARGUMENT),
    (lambda lib, m: lib.TNXdelqconstrs(m, 1, None), NULL_ARGUMENT),
])
def test_refused_model_changes_change_nothing(lib, model, attempt, status):
    assert attempt(lib, model) == status
    assert errmsg(lib, model)
    assert lib.TNXupdatemodel(model) == OK
    counts = [get_model_attr(lib, model, n)[1]
              for n in ("NumVars", "NumConstrs", "NumQConstrs", "NumGenConstrs")]
    assert counts == [3, 2, 1, 1]


# ---- long lists (their timing at scale: bench/bench_scale.py) ---------------------

def test_long_lists_follow_their_indices(lib, env):
    np = pytest.importorskip("numpy")
    n = 10**5
    m = new_model(lib, env)
    try:
        ub = np.arange(n, dtype=np.float64)
        ind = np.arange(n, dtype=np.int32)[::-1].copy()
        out = np.empty(n, dtype=np.float64)
        ptr = lambda a: a.ctypes.data_as(ctypes.c_void_p)
        assert lib.TNXaddvars(m, n, None, ptr(ub), None, None, None) == OK
        assert lib.TNXupdatemodel(m) == OK
        assert lib.TNXsetdblattrlist(m, b"LB", n, ptr(ind), ptr(ub)) == OK
        assert lib.TNXgetdblattrlist(m, b"LB", n, ptr(ind), ptr(out)) == OK
        assert np.array_equal(out, ub)
        assert lib.TNXgetdblattrlist(m, b"UB", n, ptr(ind), ptr(out)) == OK
        assert np.array_equal(out, ub[::-1])
    finally:
        lib.TNXfreemodel(m)
