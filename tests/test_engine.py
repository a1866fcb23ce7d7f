"""The engine library stand-in, called directly through ctypes."""

import ctypes
import pathlib

import pytest

import tarnexpy

OK = 0
NO_MEMORY = 3001
MISSING_ARGUMENT = 3002
INVALID_ARGUMENT = 3003
NO_SUCH_ATTRIBUTE = 3004
NO_VALUE = 3005
BAD_INDEX = 3006
READ_ONLY = 3007
WRONG_TYPE = 3008
IN_PROGRESS = 3010

INFINITY = 1e30
UNDEFINED = 1e31

P, S, I = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
I64, D = ctypes.c_int64, ctypes.c_double
CTYPE = {"char": ctypes.c_char, "int": ctypes.c_int, "dbl": ctypes.c_double,
         "str": ctypes.c_char_p}
TYPE_CODE = {"char": 0, "int": 1, "dbl": 2, "str": 3}
VAR, CONSTR, QCONSTR, GENCONSTR = 1, 2, 4, 5
NONLINEAR = 1

# name, type, owner kind, settable
CATALOGUE = [
    ("VarCount", "int", 0, 0), ("NumConstrs", "int", 0, 0),
    ("NumQConstrs", "int", 0, 0), ("GenCount", "int", 0, 0),
    ("Status", "int", 0, 0), ("BarIterCount", "int", 0, 0),
    ("ObjVal", "dbl", 0, 0), ("ObjBound", "dbl", 0, 0),
    ("ObjBoundC", "dbl", 0, 0), ("IterCount", "dbl", 0, 0),
    ("NodeCount", "dbl", 0, 0), ("OpenNodeCount", "dbl", 0, 0),
    ("Direction", "int", 0, 1), ("Offset", "dbl", 0, 1),
    ("Title", "str", 0, 1), ("Family", "char", 0, 1),
    ("LB", "dbl", 1, 1), ("UB", "dbl", 1, 1), ("Cost", "dbl", 1, 1),
    ("Kind", "char", 1, 1), ("Tag", "str", 1, 1),
    ("Rank", "int", 1, 1), ("Guess", "dbl", 1, 1),
    ("X", "dbl", 1, 0), ("Reduced", "dbl", 1, 0), ("Tier", "int", 1, 0),
    ("Relation", "char", 2, 1), ("RHS", "dbl", 2, 1), ("Caption", "str", 2, 1),
    ("Weight", "int", 2, 1), ("Pi", "dbl", 2, 0), ("Surplus", "dbl", 2, 0),
    ("Phase", "int", 2, 0),
    ("QRelation", "char", 4, 1), ("QCRHS", "dbl", 4, 1), ("QCaption", "str", 4, 1),
    ("QWeight", "int", 4, 1), ("QDual", "dbl", 4, 0),
    ("QSurplus", "dbl", 4, 0),
    ("GCaption", "str", 5, 1), ("GMode", "char", 5, 1),
    ("GKind", "int", 5, 0), ("GTolerance", "dbl", 5, 1),
    ("IISGenConstr", "int", 5, 0), ("IISGenConstrForce", "int", 5, 1),
]
INFO = {name: (TYPE_CODE[t], owner, settable)
        for name, t, owner, settable in CATALOGUE}
TYPE = {name: t for name, t, _, _ in CATALOGUE}
OWNER = {name: owner for name, _, owner, _ in CATALOGUE}
SOLUTION = ["X", "Reduced", "Tier", "Pi", "Surplus", "Phase", "QDual", "QSurplus",
            "IISGenConstr", "BarIterCount", "ObjVal", "ObjBound",
            "ObjBoundC", "IterCount", "NodeCount", "OpenNodeCount"]
ASYNC = ["Status", "BarIterCount", "ObjVal", "ObjBound", "ObjBoundC",
         "IterCount", "NodeCount", "OpenNodeCount"]
# elements of each kind in the `model` fixture
COUNT = {1: 3, 2: 2, 4: 1, 5: 1}


class Columns(ctypes.Structure):
    _fields_ = [("count", I64), ("lower", P), ("upper", P), ("cost", P),
                ("kinds", P), ("tags", P)]


class RowBlock(ctypes.Structure):
    _fields_ = [("count", I64), ("indptr", P), ("indices", P), ("values", P)]


class LinearTerms(ctypes.Structure):
    _fields_ = [("count", I64), ("indices", P), ("values", P)]


class QuadraticTerms(ctypes.Structure):
    _fields_ = [("count", I64), ("first", P), ("second", P), ("values", P)]


def addr(array):
    """The address of a ctypes array, or None; the caller keeps it alive."""
    return None if array is None else ctypes.cast(array, P)


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(str(pathlib.Path(tarnexpy.__file__).parent / ".libs"
                          / "libtarnex120.so"))
    sigs = {
        "tnx_env_create": [P], "tnx_model_create": [P, S, P], "tnx_model_destroy": [P],
        "tnx_model_commit": [P], "tnx_model_test_busy": [P, I],
        "tnx_model_test_writable": [P, I],
        "tnx_model_add_columns": [P, ctypes.POINTER(Columns)],
        "tnx_model_add_rows": [P, ctypes.POINTER(RowBlock), P, P, P],
        "tnx_model_add_quadratic_row": [P, ctypes.POINTER(LinearTerms),
                                        ctypes.POINTER(QuadraticTerms), ctypes.c_char,
                                        ctypes.c_double, S],
        "tnx_model_add_general": [P, I, I64, P, P],
        "tnx_model_erase": [P, I, I64, P],
        "TNXgetattrinfo": [P, S, P, P, P], "TNXgetnumattributes": [P],
        "TNXgetattrname": [P, I, P], "TNXprefetchattr": [P, S],
    }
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
    for name, restype in (("tnx_model_last_error", S), ("tnx_env_last_error", S),
                          ("tnx_model_env", P), ("tnx_env_release", None)):
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = [P], restype
    return lib


@pytest.fixture(scope="module")
def env(lib):
    envp = P()
    assert lib.tnx_env_create(ctypes.byref(envp)) == OK
    yield envp.value
    lib.tnx_env_release(envp.value)


def new_model(lib, env, name=b"m"):
    m = P()
    assert lib.tnx_model_create(env, name, ctypes.byref(m)) == OK
    return m.value


def add_columns(lib, m, n, upper=None, kinds=None, tags=None):
    """tnx_model_add_columns with ctypes arrays or pointers, or None."""
    cols = Columns(n, None, addr(upper), None, addr(kinds), addr(tags))
    return lib.tnx_model_add_columns(m, ctypes.byref(cols))


def add_vars(lib, m, names, kinds=None):
    n = len(names)
    kinds = ctypes.create_string_buffer(kinds, n) if kinds else None
    return add_columns(lib, m, n, kinds=kinds, tags=(S * n)(*names))


def add_rows(lib, m, indptr, indices, values, relations, rhs, captions=None):
    """tnx_model_add_rows from Python lists (None for a NULL array)."""
    n = len(rhs) if rhs is not None else len(indptr) - 1
    arrays = [None if v is None else (t * max(len(v), 1))(*v)
              for v, t in ((indptr, I64), (indices, I), (values, D), (rhs, D))]
    block = RowBlock(n, *(addr(a) for a in arrays[:3]))
    rel = None if relations is None else ctypes.create_string_buffer(relations, max(n, 1))
    caps = None if captions is None else (S * n)(*captions)
    return lib.tnx_model_add_rows(m, ctypes.byref(block), addr(rel), addr(arrays[3]),
                                  addr(caps))


def add_constr(lib, m, ind, relation=b"<", rhs=0.0, name=b""):
    return add_rows(lib, m, [0, len(ind)], ind, [1.0] * len(ind), relation, [rhs], [name])


def add_qrow(lib, m, lin, quad, relation, rhs, name):
    """lin: (indices, values) or None; quad: (first, second, values) or None."""
    lt = qt = None
    if lin is not None:
        lt = LinearTerms(len(lin[0]), addr((I * max(len(lin[0]), 1))(*lin[0])),
                         addr((D * max(len(lin[1]), 1))(*lin[1])))
    if quad is not None:
        qt = QuadraticTerms(len(quad[0]), addr((I * max(len(quad[0]), 1))(*quad[0])),
                            addr((I * max(len(quad[1]), 1))(*quad[1])),
                            addr((D * max(len(quad[2]), 1))(*quad[2])))
    return lib.tnx_model_add_quadratic_row(m, lt and ctypes.byref(lt),
                                           qt and ctypes.byref(qt), relation, rhs, name)


def add_general(lib, m, columns, kind=NONLINEAR, captions=None):
    n = len(columns)
    caps = None if captions is None else (S * n)(*captions)
    return lib.tnx_model_add_general(m, kind, n, addr((I * max(n, 1))(*columns)),
                                     addr(caps))


def erase(lib, m, owner, ind):
    return lib.tnx_model_erase(m, owner, len(ind), addr((I * max(len(ind), 1))(*ind)))


@pytest.fixture
def model(lib, env):
    """3 variables, 2 linear, 1 quadratic and 1 general constraint, updated."""
    m = new_model(lib, env)
    assert add_vars(lib, m, [b"v0", b"v1", b"v2"], b"CIB") == OK
    assert lib.tnx_model_commit(m) == OK
    assert add_rows(lib, m, [0, 2, 3], [0, 1, 2], [1, 2, 3], b"<=", [4.0, 5.0],
                    [b"c0", b"c1"]) == OK
    assert add_qrow(lib, m, ([0], [1.0]), ([1], [2], [1.0]), b">", 6.0, b"q0") == OK
    assert add_general(lib, m, [2], captions=[b"g0"]) == OK
    assert lib.tnx_model_commit(m) == OK
    yield m
    assert lib.tnx_model_destroy(m) == OK


def errmsg(lib, m):
    return lib.tnx_model_last_error(m).decode()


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
        return [b"=" if "Relation" in name else b"I"] * n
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
        assert lib.TNXgetattrname(model, i, ctypes.byref(out)) == BAD_INDEX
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
                              None) == NO_SUCH_ATTRIBUTE
    assert errmsg(lib, model) == "No attribute named 'Nonsense'"
    assert lib.TNXgetattrinfo(model, None, ctypes.byref(out), None,
                              None) == MISSING_ARGUMENT
    assert lib.TNXgetattrinfo(None, b"LB", ctypes.byref(out), None,
                              None) == MISSING_ARGUMENT
    assert out.value == -9
    assert lib.TNXprefetchattr(model, b"x") == OK
    assert lib.TNXprefetchattr(model, b"Nonsense") == NO_SUCH_ATTRIBUTE


# ---- values --------------------------------------------------------------------

@pytest.mark.parametrize("name, expected", [
    ("LB", [0.0] * 3), ("UB", [INFINITY] * 3), ("Cost", [0.0] * 3),
    ("Kind", [b"C", b"I", b"B"]), ("Tag", [b"v0", b"v1", b"v2"]),
    ("Rank", [0] * 3), ("Guess", [UNDEFINED] * 3),
    ("Relation", [b"<", b"="]), ("RHS", [4.0, 5.0]), ("Caption", [b"c0", b"c1"]),
    ("Weight", [0, 0]),
    ("QRelation", [b">"]), ("QCRHS", [6.0]), ("QCaption", [b"q0"]), ("QWeight", [0]),
    ("GCaption", [b"g0"]), ("GMode", [b"N"]), ("GKind", [1]),
    ("GTolerance", [1e-3]), ("IISGenConstrForce", [-1]),
])
def test_values_of_added_elements(lib, model, name, expected):
    n = len(expected)
    assert get_list(lib, model, name, list(range(n))) == (OK, expected)
    assert get_elem(lib, model, name, n - 1) == (OK, expected[-1])


@pytest.mark.parametrize("name, expected", [
    ("VarCount", 3), ("NumConstrs", 2), ("NumQConstrs", 1), ("GenCount", 1),
    ("Status", 1), ("Direction", 1), ("Offset", 0.0), ("Title", b"m"),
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
    ("Direction", -1), ("Offset", 2.5), ("Title", b"renamed"),
])
def test_model_writes_read_back(lib, model, name, value):
    setter = getattr(lib, f"TNXset{TYPE[name]}attr")
    assert setter(model, name.lower().encode(), value) == OK
    assert get_model_attr(lib, model, name) == (OK, value)


@pytest.mark.parametrize("name, bad", [
    ("Kind", b"X"), ("Relation", b"!"), ("QRelation", b"\0"),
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
@pytest.mark.parametrize("name", ["LB", "Kind", "Tag", "Weight", "QCRHS",
                                  "GCaption"])
@pytest.mark.parametrize("where", ["-1", "-2", "count"])
def test_bad_indices_are_refused(lib, model, how, name, where):
    index = {"-1": -1, "-2": -2, "count": COUNT[OWNER[name]]}[where]
    rc, before = get_list(lib, model, name, [0])
    assert call(lib, model, how, name, index) == BAD_INDEX
    assert errmsg(lib, model) == (
        f"Index {index} out of range for attribute '{name}'")
    assert get_list(lib, model, name, [0]) == (OK, before)


def test_failed_list_read_writes_nothing(lib, model):
    values = (ctypes.c_double * 2)(-7.0, -7.0)
    assert lib.TNXgetdblattrlist(model, b"LB", 2, (I * 2)(0, 3),
                                 values) == BAD_INDEX
    assert list(values) == [-7.0, -7.0]


@pytest.mark.parametrize("fn", ["TNXgetdblattrlist", "TNXsetdblattrlist",
                                "TNXgetstrattrlist", "TNXsetstrattrlist"])
def test_list_lengths(lib, model, fn):
    name = b"UB" if "dbl" in fn else b"Tag"
    f = getattr(lib, fn)
    assert f(model, name, 0, None, None) == OK
    assert f(model, name, -1, None, None) == INVALID_ARGUMENT
    assert "-1" in errmsg(lib, model)
    assert f(model, name, 1, None, None) == MISSING_ARGUMENT
    assert f(model, name, 1, (I * 1)(0), None) == MISSING_ARGUMENT


@pytest.mark.parametrize("fn, name, args, status", [
    ("TNXgetintattr", b"ObjVal", [ctypes.byref(ctypes.c_int())], WRONG_TYPE),
    ("TNXgetdblattr", b"LB", [ctypes.byref(ctypes.c_double())], WRONG_TYPE),
    ("TNXsetstrattr", b"Tag", [b"x"], WRONG_TYPE),
    ("TNXgetdblattrelement", b"Offset", [0, ctypes.byref(ctypes.c_double())],
     WRONG_TYPE),
    ("TNXgetintattrelement", b"LB", [0, ctypes.byref(ctypes.c_int())],
     WRONG_TYPE),
    ("TNXsetcharattrelement", b"Tag", [0, b"x"], WRONG_TYPE),
    ("TNXgetdblattrlist", b"Relation", [1, (I * 1)(0), (ctypes.c_double * 1)()],
     WRONG_TYPE),
    ("TNXgetdblattrelement", b"Nonsense", [0, ctypes.byref(ctypes.c_double())],
     NO_SUCH_ATTRIBUTE),
    ("TNXsetintattr", b"VarCount", [5], READ_ONLY),
    ("TNXsetintattrelement", b"GKind", [0, 2], READ_ONLY),
    ("TNXsetdblattrelement", b"X", [0, 1.0], READ_ONLY),
    ("TNXsetstrattrelement", b"Tag", [0, None], MISSING_ARGUMENT),
    ("TNXsetstrattr", b"Title", [None], MISSING_ARGUMENT),
    ("TNXgetintattr", b"VarCount", [None], MISSING_ARGUMENT),
])
def test_refused_calls(lib, model, fn, name, args, status):
    assert getattr(lib, fn)(model, name, *args) == status
    assert errmsg(lib, model)
    if status == READ_ONLY:
        assert errmsg(lib, model) == f"Attribute '{name.decode()}' cannot be set"


def test_null_model(lib):
    out = ctypes.c_double()
    assert lib.TNXgetdblattr(None, b"Offset", ctypes.byref(out)) == MISSING_ARGUMENT
    assert lib.tnx_model_commit(None) == MISSING_ARGUMENT
    assert lib.tnx_model_destroy(None) == MISSING_ARGUMENT
    assert lib.tnx_model_last_error(None) == b""
    assert lib.tnx_env_last_error(None) == b""
    assert lib.tnx_model_env(None) is None


def test_error_text_stays_until_the_next_error(lib, env, model):
    assert errmsg(lib, model) == ""
    assert get_elem(lib, model, "LB", 9)[0] == BAD_INDEX
    first = errmsg(lib, model)
    assert get_elem(lib, model, "LB", 0) == (OK, 0.0)
    assert errmsg(lib, model) == first
    assert get_elem(lib, model, "lb", -1, "dbl")[0] == BAD_INDEX
    assert errmsg(lib, model) == "Index -1 out of range for attribute 'LB'"
    # environment errors are kept apart from the model's
    assert lib.tnx_model_create(env, b"x", None) == MISSING_ARGUMENT
    assert lib.tnx_env_last_error(env).decode() != ""
    assert errmsg(lib, model) == "Index -1 out of range for attribute 'LB'"
    assert lib.tnx_model_env(model) == env


def test_environment_outlives_its_models(lib):
    envp = P()
    assert lib.tnx_env_create(ctypes.byref(envp)) == OK
    m = new_model(lib, envp.value)
    lib.tnx_env_release(envp.value)
    assert lib.tnx_model_create(lib.tnx_model_env(m), b"", None) == MISSING_ARGUMENT
    assert lib.tnx_env_last_error(lib.tnx_model_env(m))
    assert lib.tnx_model_destroy(m) == OK


def test_a_handle_of_the_other_kind_is_refused_unread(lib, env, model):
    out = ctypes.c_int(-9)
    assert lib.TNXgetintattr(env, b"VarCount", ctypes.byref(out)) == WRONG_TYPE
    assert out.value == -9
    assert lib.tnx_model_commit(env) == WRONG_TYPE
    assert lib.tnx_model_destroy(env) == WRONG_TYPE
    assert lib.tnx_model_last_error(env) == b"Not a model handle"
    assert lib.tnx_model_create(model, b"x", ctypes.byref(P())) == WRONG_TYPE
    assert lib.tnx_env_last_error(model) == b"Not an environment handle"
    assert get_model_attr(lib, model, "VarCount") == (OK, 3)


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
    assert read()[0] == NO_VALUE
    assert errmsg(lib, model) == f"No value of attribute '{name}' is available"
    assert write() == READ_ONLY
    assert lib.tnx_model_test_writable(model, 1) == OK
    assert write() == OK
    assert lib.tnx_model_test_writable(model, 0) == OK
    assert read() == (OK, expected)
    assert write() == READ_ONLY
    # an update without changes keeps the values, a structural one drops them
    assert lib.tnx_model_commit(model) == OK
    assert read() == (OK, expected)
    assert add_vars(lib, model, [b"new"]) == OK
    assert lib.tnx_model_commit(model) == OK
    assert read()[0] == NO_VALUE


def test_status_and_counts_under_test_support(lib, model):
    lib.tnx_model_test_writable(model, 1)
    assert lib.TNXsetintattr(model, b"Status", 2) == OK
    assert lib.TNXsetintattr(model, b"VarCount", 7) == READ_ONLY
    assert get_model_attr(lib, model, "Status") == (OK, 2)
    assert erase(lib, model, CONSTR, [0]) == OK
    assert lib.tnx_model_commit(model) == OK
    assert get_model_attr(lib, model, "Status") == (OK, 1)


# ---- busy --------------------------------------------------------------------

@pytest.fixture
def busy_model(lib, model):
    lib.tnx_model_test_writable(model, 1)
    assert lib.TNXsetdblattr(model, b"ObjVal", 42.0) == OK
    lib.tnx_model_test_writable(model, 0)
    assert lib.tnx_model_test_busy(model, 1) == OK
    yield model
    lib.tnx_model_test_busy(model, 0)


@pytest.mark.parametrize("name", [b"LB", b"Status", b"objval", b"Nonsense"])
def test_busy_refuses_attribute_info(lib, busy_model, name):
    out = ctypes.c_int(-9)
    assert lib.TNXgetattrinfo(busy_model, name, ctypes.byref(out), None,
                              None) == IN_PROGRESS
    assert out.value == -9
    assert "optimization is in progress" in errmsg(lib, busy_model)


@pytest.mark.parametrize("name, expected", [
    ("Status", (OK, 1)), ("STATUS", (OK, 1)), ("BarIterCount", NO_VALUE),
    ("ObjVal", (OK, 42.0)), ("objval", (OK, 42.0)),
    ("ObjBound", NO_VALUE), ("ObjBoundC", NO_VALUE),
    ("IterCount", NO_VALUE), ("NodeCount", NO_VALUE),
    ("OpenNodeCount", NO_VALUE),
])
def test_busy_answers_asynchronous_reads(lib, busy_model, name, expected):
    t = next(TYPE[n] for n in TYPE if n.lower() == name.lower())
    rc, value = get_model_attr(lib, busy_model, name, t)
    if isinstance(expected, tuple):
        assert (rc, value) == expected
    else:
        assert rc == expected


@pytest.mark.parametrize("attempt", [
    lambda lib, m: get_model_attr(lib, m, "VarCount")[0],
    lambda lib, m: get_model_attr(lib, m, "Title")[0],
    lambda lib, m: lib.TNXsetdblattr(m, b"Offset", 1.0),
    lambda lib, m: get_elem(lib, m, "LB", 0)[0],
    lambda lib, m: get_list(lib, m, "Tag", [0])[0],
    lambda lib, m: set_list(lib, m, "UB", [0], [1.0]),
    lambda lib, m: lib.TNXprefetchattr(m, b"X"),
    lambda lib, m: lib.TNXgetattrname(m, 0, ctypes.byref(ctypes.c_char_p())),
    lambda lib, m: add_vars(lib, m, [b"x"]),
    lambda lib, m: add_constr(lib, m, [0]),
    lambda lib, m: add_general(lib, m, [0]),
    lambda lib, m: erase(lib, m, VAR, [0]),
    lambda lib, m: lib.tnx_model_commit(m),
])
def test_busy_refuses_everything_else(lib, busy_model, attempt):
    assert attempt(lib, busy_model) == IN_PROGRESS
    assert lib.TNXgetnumattributes(busy_model) == 0
    lib.tnx_model_test_busy(busy_model, 0)
    assert attempt(lib, busy_model) == OK


# ---- strings -------------------------------------------------------------------

def test_returned_strings_stay_valid_until_rewritten(lib, model):
    ptr = ctypes.c_void_p()
    assert lib.TNXgetstrattrelement(model, b"Tag", 1, ctypes.byref(ptr)) == OK
    name_ptr = ctypes.c_void_p()
    assert lib.TNXgetstrattr(model, b"Title", ctypes.byref(name_ptr)) == OK
    # other writes, growth and compaction of the columns
    assert lib.TNXsetstrattrelement(model, b"Tag", 0, b"other" * 10) == OK
    assert add_vars(lib, model, [b"w%d" % k for k in range(1000)]) == OK
    assert erase(lib, model, VAR, [0]) == OK
    assert lib.tnx_model_commit(model) == OK
    assert ctypes.string_at(ptr.value) == b"v1"
    assert ctypes.string_at(name_ptr.value) == b"m"
    assert get_elem(lib, model, "Tag", 0) == (OK, b"v1")


# ---- lazy update ---------------------------------------------------------------

def test_pending_and_removed_elements_across_update(lib, model):
    assert add_vars(lib, model, [b"a", b"b"]) == OK
    assert erase(lib, model, VAR, [1, 1]) == OK
    # nothing moves before the update
    assert get_model_attr(lib, model, "VarCount") == (OK, 3)
    assert get_elem(lib, model, "Tag", 1) == (OK, b"v1")
    assert get_elem(lib, model, "Tag", 3)[0] == BAD_INDEX
    assert add_constr(lib, model, [3]) == BAD_INDEX
    assert add_general(lib, model, [3]) == BAD_INDEX
    assert erase(lib, model, VAR, [3]) == BAD_INDEX
    assert erase(lib, model, GENCONSTR, [-1]) == BAD_INDEX
    assert lib.tnx_model_commit(model) == OK
    assert get_model_attr(lib, model, "VarCount") == (OK, 4)
    assert get_list(lib, model, "Tag", [0, 1, 2, 3]) == (
        OK, [b"v0", b"v2", b"a", b"b"])
    assert get_list(lib, model, "Kind", [0, 1, 2, 3]) == (
        OK, [b"C", b"B", b"C", b"C"])
    assert add_constr(lib, model, [3], b"=", 1.5, b"c2") == OK
    assert erase(lib, model, CONSTR, [0]) == OK
    assert lib.tnx_model_commit(model) == OK
    assert get_list(lib, model, "Caption", [0, 1]) == (OK, [b"c1", b"c2"])
    assert get_list(lib, model, "RHS", [0, 1]) == (OK, [5.0, 1.5])


@pytest.mark.parametrize("attempt, status", [
    (lambda lib, m: add_vars(lib, m, [b"x"], b"Z"), INVALID_ARGUMENT),
    (lambda lib, m: add_constr(lib, m, [0], b"!"), INVALID_ARGUMENT),
    (lambda lib, m: add_constr(lib, m, [-1]), BAD_INDEX),
    (lambda lib, m: add_rows(lib, m, [0, 1, 0], [0], [1], b"<<", [0.0, 0.0]),
     INVALID_ARGUMENT),
    (lambda lib, m: add_rows(lib, m, [1, 1], [0], [1], b"<", [0.0]), INVALID_ARGUMENT),
    (lambda lib, m: add_rows(lib, m, [0, 1], None, None, b"<", [0.0]), MISSING_ARGUMENT),
    (lambda lib, m: add_rows(lib, m, [0, 0], [], [], None, [0.0]), MISSING_ARGUMENT),
    (lambda lib, m: add_qrow(lib, m, None, ([0], [5], [1.0]), b"<", 0.0, b""), BAD_INDEX),
    (lambda lib, m: add_qrow(lib, m, None, None, b"?", 0.0, b""), INVALID_ARGUMENT),
    (lambda lib, m: add_general(lib, m, [0], kind=99), INVALID_ARGUMENT),
    (lambda lib, m: add_columns(lib, m, -1), INVALID_ARGUMENT),
    (lambda lib, m: add_columns(lib, m, 2**31), INVALID_ARGUMENT),
    (lambda lib, m: lib.tnx_model_erase(m, VAR, -1, None), INVALID_ARGUMENT),
    (lambda lib, m: lib.tnx_model_erase(m, 0, 1, (I * 1)(0)), INVALID_ARGUMENT),
    (lambda lib, m: lib.tnx_model_erase(m, QCONSTR, 1, None), MISSING_ARGUMENT),
])
def test_refused_model_changes_change_nothing(lib, model, attempt, status):
    assert attempt(lib, model) == status
    assert errmsg(lib, model)
    assert lib.tnx_model_commit(model) == OK
    counts = [get_model_attr(lib, model, n)[1]
              for n in ("VarCount", "NumConstrs", "NumQConstrs", "GenCount")]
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
        assert add_columns(lib, m, n, upper=ptr(ub)) == OK
        assert lib.tnx_model_commit(m) == OK
        assert lib.TNXsetdblattrlist(m, b"LB", n, ptr(ind), ptr(ub)) == OK
        assert lib.TNXgetdblattrlist(m, b"LB", n, ptr(ind), ptr(out)) == OK
        assert np.array_equal(out, ub)
        assert lib.TNXgetdblattrlist(m, b"UB", n, ptr(ind), ptr(out)) == OK
        assert np.array_equal(out, ub[::-1])
    finally:
        lib.tnx_model_destroy(m)
