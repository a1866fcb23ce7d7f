"""Sub-interpreters for scripts that the tests run in a fresh interpreter, made
the way each Python version makes them.

    from subinterp import SUBINTERPRETERS

    script = SUBINTERPRETERS + '''
    interp = new_subinterpreter("legacy")
    ...
    '''

`new_subinterpreter(config)` gives a new sub-interpreter's id, or None where
this Python cannot make one of that kind; `run_in(interp, code)` runs `code`
there, `destroy(interp)` ends it. The kinds:

- "legacy": every module checks for itself whether it can load there (the
  only kind before 3.12);
- "isolated" (3.12 and later): Python itself refuses a module that declares
  no support of sub-interpreters, before the module's own check can run, and
  in words of its own.
"""

SUBINTERPRETERS = '''
import sys
try:
    import _interpreters as _subinterpreters
except ImportError:
    try:
        import _xxsubinterpreters as _subinterpreters
    except ImportError:
        _subinterpreters = None


def new_subinterpreter(config):
    if _subinterpreters is None:
        return None
    if sys.version_info >= (3, 13):
        return _subinterpreters.create(config)
    if sys.version_info >= (3, 12):
        return _subinterpreters.create(isolated=config == "isolated")
    return _subinterpreters.create() if config == "legacy" else None


def run_in(interp, code):
    _subinterpreters.run_string(interp, code)


def destroy(interp):
    _subinterpreters.destroy(interp)
'''
