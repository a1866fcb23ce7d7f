"""The native modules keep their state in the process and load into the main
interpreter only: a sub-interpreter gets ImportError, never a hung process.

Each case runs in a fresh interpreter with a time limit, so a hang fails the
case instead of the run. The refusal's words are compared where they are
ours, in a legacy sub-interpreter; an isolated one (3.12 and later) is
refused by Python itself before the module's own check runs.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import tarnexpy
from subinterp import SUBINTERPRETERS

STAGE = os.path.dirname(os.path.dirname(os.path.abspath(tarnexpy.__file__)))

SCRIPT = SUBINTERPRETERS + textwrap.dedent(
    """
    import importlib
    module, main_first, config = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
    if main_first:
        importlib.import_module(module)
    interp = new_subinterpreter(config)
    if interp is None:
        print("no such sub-interpreter")
        raise SystemExit
    run_in(interp, f'''
    try:
        import {module}
        print("loaded")
    except ImportError as e:
        print("ImportError:", e)
    ''')
    destroy(interp)
    """
)


def in_subinterpreter(module, main_first, config):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [STAGE, env.get("PYTHONPATH")]))
    proc = subprocess.run([sys.executable, "-c", SCRIPT, module, str(int(main_first)), config],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    if proc.stdout.strip() == "no such sub-interpreter":
        pytest.skip(f"this Python makes no {config} sub-interpreter")
    return proc.stdout.strip()


def assert_refused(got, module, config):
    """ImportError; in our own words where the module's own check refuses."""
    if config == "legacy":
        assert got == f"ImportError: module {module} does not support loading in subinterpreters"
    else:
        assert got.startswith("ImportError: ")


@pytest.mark.parametrize("config", ["legacy", "isolated"])
@pytest.mark.parametrize("main_first", [False, True], ids=["alone", "after-main"])
@pytest.mark.parametrize(
    "name", ["_tnx", "_errkinds", "_toolbox", "_nucleus", "_coretest", "_propaccess"])
def test_platform_modules_refuse_subinterpreters(name, main_first, config):
    module = "tarnexpy." + name
    assert_refused(in_subinterpreter(module, main_first, config), module, config)


@pytest.mark.parametrize("config", ["legacy", "isolated"])
def test_array_module_refuses_a_subinterpreter_that_comes_first(config):
    module = "tarnexpy._arrayexpr"
    assert_refused(in_subinterpreter(module, False, config), module, config)
