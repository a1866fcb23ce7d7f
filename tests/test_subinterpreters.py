"""The native modules keep their state in the process and load into the main
interpreter only: a sub-interpreter gets ImportError, never a hung process.

Each case runs in a fresh interpreter with a time limit, so a hang fails the
case instead of the run.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import tarnexpy

STAGE = os.path.dirname(os.path.dirname(os.path.abspath(tarnexpy.__file__)))

SCRIPT = textwrap.dedent(
    """
    import importlib, sys
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        try:
            import _interpreters as interpreters
        except ImportError:
            print("no sub-interpreters")
            raise SystemExit
    module, main_first = sys.argv[1], sys.argv[2] == "1"
    if main_first:
        importlib.import_module(module)
    interp = interpreters.create()
    interpreters.run_string(interp, f'''
    try:
        import {module}
        print("loaded")
    except ImportError as e:
        print("ImportError:", e)
    ''')
    interpreters.destroy(interp)
    """
)


def in_subinterpreter(module, main_first):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [STAGE, env.get("PYTHONPATH")]))
    proc = subprocess.run([sys.executable, "-c", SCRIPT, module, str(int(main_first))],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    if proc.stdout.strip() == "no sub-interpreters":
        pytest.skip("this Python has no sub-interpreters")
    return proc.stdout.strip()


@pytest.mark.parametrize("main_first", [False, True], ids=["alone", "after-main"])
@pytest.mark.parametrize("name", ["_tnx", "_errkinds", "_toolbox", "_nucleus", "_coretest", "_propaccess"])
def test_platform_modules_refuse_subinterpreters(name, main_first):
    module = "tarnexpy." + name
    assert in_subinterpreter(module, main_first) == (
        f"ImportError: module {module} does not support loading in subinterpreters")


def test_array_module_refuses_a_subinterpreter_that_comes_first():
    assert in_subinterpreter("tarnexpy._arrayexpr", False) == (
        "ImportError: module tarnexpy._arrayexpr does not support loading in subinterpreters")
