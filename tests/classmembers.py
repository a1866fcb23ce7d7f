"""Checking a class's members against a table in the tests.

    from classmembers import assert_members

    MEMBERS = {"name": (kind, "(self, ...)" or None, has a docstring), ...}
    assert_members(MLinExpr, MEMBERS)

    python_twin(MVar.diagonal)  # a Python function with the same parameters
"""

import inspect

__all__ = ["assert_members", "python_twin"]

_KINDS = {staticmethod: "staticmethod", classmethod: "classmethod", property: "property"}


def assert_members(cls, members):
    """The members of the table stand in the class namespace in the table's
    order, each of its kind ("method", "property", "staticmethod",
    "classmethod"), with the class's qualified name, the module, a docstring
    or none as the table says, and the parameters given (None: not checked)."""
    own = vars(cls)
    assert [n for n in own if n in members] == list(members)
    for name, (kind, params, documented) in members.items():
        member = own[name]
        assert _KINDS.get(type(member), "method") == kind, name
        func = member.fget if kind == "property" else getattr(member, "__func__", member)
        assert func.__qualname__ == f"{cls.__name__}.{name}"
        assert func.__module__ == "tarnexpy._arrayexpr"
        assert (func.__doc__ is not None) == documented, name
        if params is not None:
            assert str(inspect.signature(func)) == params, name


def python_twin(func):
    """A Python function with the parameters and qualified name of `func`,
    whose binding errors are Python's own."""
    namespace = {}
    exec(f"def twin{inspect.signature(func)}: pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = func.__qualname__
    return twin
