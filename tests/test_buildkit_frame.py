"""Loading tarnexpy._buildkit: the names its body binds and where they come
from, the function and class objects it makes, the load order of the three
modules, the string buffer, and the failures of the type checks.

Anything that changes how the module loads runs in a fresh interpreter.
"""

import importlib
import inspect
import io
import json
import os
import subprocess
import sys
import textwrap

import pytest

import tarnexpy
from classmembers import python_twin
from tarnexpy import _buildkit as bk

STAGE = os.path.dirname(os.path.dirname(os.path.abspath(tarnexpy.__file__)))

BINDING_ORDER = [
    "dis", "itertools", "re", "sys", "Iterable",
    "Constr", "TarnexError", "QConstr", "Var", "_isscalar", "tupledict", "TNX",
    "MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar", "_isstr", "TNXStringIO",
    "_simpleexpr", "_extract_varlike_cindex", "_extract_constrlike_cindex",
    "_convert_mle_to_predvar_predval", "_indexname", "simplify_tuple", "_genexpr_key",
    "_nd_indexed_names", "_map_coldata_to_vars", "_listify", "__test__",
]
IMPORT_SYSTEM = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                 "__cached__", "__builtins__"}

SIGNATURES = {
    "_simpleexpr": "(arg)",
    "_extract_varlike_cindex": "(source, model=None)",
    "_extract_constrlike_cindex": "(source, model=None)",
    "_convert_mle_to_predvar_predval": "(mle)",
    "_indexname": "(name, index)",
    "simplify_tuple": "(tup)",
    "_genexpr_key": "(x)",
    "_nd_indexed_names": "(prefix, shape)",
    "_map_coldata_to_vars": "(coldata, v, dtype=None)",
}


def run(body, cwd=None):
    """Runs `body` in a new interpreter; returns what it printed as JSON."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [STAGE, env.get("PYTHONPATH")]))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(body)], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_namespace_in_binding_order_from_its_sources():
    assert [n for n in vars(bk) if n not in IMPORT_SYSTEM] == BINDING_ORDER
    assert bk.__doc__ == ("\nUtility functions that are *only* used by the Model class.\n"
                          "Free to depend on tarnexpy classes.\n")
    assert type(bk.__test__) is dict and bk.__test__ == {}
    nucleus = importlib.import_module("tarnexpy._nucleus")
    ax = importlib.import_module("tarnexpy._arrayexpr")
    sources = {
        "TarnexError": importlib.import_module("tarnexpy._errkinds"),
        "_isscalar": importlib.import_module("tarnexpy._toolbox"),
        "Var": nucleus, "tupledict": nucleus, "Constr": nucleus, "QConstr": nucleus,
        "MVar": ax, "MQuadExpr": ax, "MConstr": ax,
        "_isstr": importlib.import_module("tarnexpy._toolbox"),
    }
    for name, module in sources.items():
        assert getattr(bk, name) is getattr(module, name), name
    assert bk.TNXStringIO is io.StringIO
    for hidden in ("LinExpr", "QuadExpr", "io", "StringIO", "numpy", "__all__"):
        assert not hasattr(bk, hidden), hidden


def test_functions_and_the_class():
    for name, signature in SIGNATURES.items():
        f = getattr(bk, name)
        assert str(inspect.signature(f)) == signature
        assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
            name, name, "tarnexpy._buildkit", None)
        assert f.__defaults__ == ((None,) if "None" in signature else None)
    cls = bk._listify
    assert cls.__bases__ == (object,) and type(cls) is type
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (
        "tarnexpy._buildkit", "_listify", None)
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "flatten", "listify"]
    for name, signature in [("__init__", "(self, *indexes, **kwargs)"),
                            ("flatten", "(self, x)"), ("listify", "(self, arg, default)")]:
        method = getattr(cls, name)
        assert str(inspect.signature(method)) == signature
        assert method.__qualname__ == "_listify." + name and method.__doc__ is None


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1,), {"self": 2}), ((1, 2), {"x": 1, "y": 2}), ((1,), {"indexes": 3}),
     ((1,), {"kwargs": 3})],
)
def test_keyword_parameters_bind_as_for_python_functions(args, kwargs):
    init = bk._listify.__init__
    twin = python_twin(init)
    outcomes = []
    for f in (init, twin):
        try:
            f(*args, **kwargs)
            outcomes.append("bound")
        except TypeError as e:
            outcomes.append(str(e))
        except Exception:
            outcomes.append("bound")  # reached the body
    assert outcomes[0] == outcomes[1]


def test_keywords_reach_the_instance_as_a_new_dictionary():
    one = bk._listify(2, lb=1, indexes=2, kwargs=3)
    assert one.kwargs == {"lb": 1, "indexes": 2, "kwargs": 3}
    assert bk._listify(2).kwargs == {} and bk._listify(2).kwargs is not bk._listify(2).kwargs


def test_load_order_and_no_numpy():
    got = run(
        """
        import json, sys
        before = set(sys.modules)
        import tarnexpy._buildkit
        order = [m for m in sys.modules if m not in before and m in
                 ("tarnexpy._propaccess", "tarnexpy._arrayexpr", "tarnexpy._buildkit")]
        print(json.dumps([order, "numpy" in sys.modules, "scipy" in sys.modules]))
        """
    )
    assert got == [["tarnexpy._propaccess", "tarnexpy._arrayexpr", "tarnexpy._buildkit"],
                   False, False]


def test_a_module_named_like_the_old_string_buffer_is_never_imported(tmp_path):
    (tmp_path / "StringIO.py").write_text("raise RuntimeError('imported')\nStringIO = 1\n")
    got = run(
        """
        import io, json, sys
        sys.path.insert(0, ".")
        import tarnexpy._buildkit as bk
        print(json.dumps([bk.TNXStringIO is io.StringIO, "StringIO" in sys.modules]))
        """,
        cwd=tmp_path,
    )
    assert got == [True, False]


SIZE_MSG = ("tarnexpy._nucleus.{} size changed, may indicate binary incompatibility. "
            "Expected {} from C header, got {} from PyObject")


@pytest.mark.parametrize(
    "replace, outcome, warned",
    [
        ('LinExpr=sized("LinExpr", 40)', "ValueError: " + SIZE_MSG.format("LinExpr", 48, 40), []),
        ('QuadExpr=sized("QuadExpr", 64)', "loaded",
         ["RuntimeWarning: " + SIZE_MSG.format("QuadExpr", 56, 64)]),
        ("QuadExpr=5", "TypeError: tarnexpy._nucleus.QuadExpr is not a type object", []),
    ],
)
def test_type_checks_of_the_expression_types(replace, outcome, warned):
    got = run(
        f"""
        import importlib, json, sys, types, warnings
        import tarnexpy._arrayexpr
        real = sys.modules["tarnexpy._nucleus"]

        def sized(name, nbytes):
            nslots = (nbytes - object.__basicsize__) // 8
            return type(name, (), {{"__slots__": tuple("s%d" % i for i in range(nslots))}})

        fake = types.ModuleType("tarnexpy._nucleus")
        for key, value in vars(real).items():
            if key not in ("__name__", "__spec__", "__loader__"):
                setattr(fake, key, value)
        for key, value in dict({replace}).items():
            setattr(fake, key, value)
        sys.modules["tarnexpy._nucleus"] = fake
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                importlib.import_module("tarnexpy._buildkit")
                outcome = "loaded"
            except Exception as e:
                outcome = "%s: %s" % (type(e).__name__, e)
        kept = "tarnexpy._buildkit" in sys.modules
        sys.modules["tarnexpy._nucleus"] = real
        sys.modules.pop("tarnexpy._buildkit", None)
        again = importlib.import_module("tarnexpy._buildkit")
        print(json.dumps([outcome, ["%s: %s" % (w.category.__name__, w.message)
                                    for w in caught], kept, again._listify.__name__]))
        """
    )
    assert got == [outcome, warned, outcome == "loaded", "_listify"]
