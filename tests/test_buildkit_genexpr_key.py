"""tarnexpy._buildkit._genexpr_key: key functions that read the current
values of a generator's loop variables, ordered as the generator's
instructions first name them, the same on every Python version."""

import dis
import types

import pytest

from tarnexpy import _buildkit as bk

I, J, K = [1, 2], "ab", (7,)
PAIRS = [(1, "a"), (2, "b")]
NS = types.SimpleNamespace(j=J)


def keys_while_running(gen):
    """The key before the first item and after each item."""
    key = bk._genexpr_key(gen)
    seen = [key()]
    for _ in gen:
        seen.append(key())
    return seen


def test_one_loop_variable_is_the_key_itself():
    gen = (i * 10 for i in I)
    key = bk._genexpr_key(gen)
    with pytest.raises(KeyError):  # not started: no loop variable yet
        key()
    assert [(next(gen), key())[1] for _ in I] == [1, 2]


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: ((i, j) for i in I for j in J), [(), (1, "a"), (1, "b"), (2, "a"), (2, "b")]),
        (lambda: (None for j in J for i in I), [(), ("a", 1), ("a", 2), ("b", 1), ("b", 2)]),
        (lambda: (k for i in I for j in J for k in K if j == "b"),
         [(), (1, "b", 7), (2, "b", 7)]),
        # captured loop variables are cells; the cells are made before the
        # loop names them, in their own order (i, j), which does not count
        (lambda: ((lambda: (i, j)) for j in J for i in I),
         [(), ("a", 1), ("a", 2), ("b", 1), ("b", 2)]),
        # one instruction stores (or loads) both names on 3.13
        (lambda: ((i, j) for i, j in PAIRS), [(), (1, "a"), (2, "b")]),
        (lambda: (v for k, v in dict(PAIRS).items()), [(), (1, "a"), (2, "b")]),
        # an attribute of a loop variable's name is not the variable
        (lambda: (None for i in I for k in NS.j for j in K),
         [(), (1, "a", 7), (1, "b", 7), (2, "a", 7), (2, "b", 7)]),
    ],
    ids=["nested", "reversed", "three-with-filter", "captured", "unpacked-pairs",
         "unpacked-items", "attribute-of-the-same-name"],
)
def test_several_loop_variables_in_the_order_the_code_names_them(make, expected):
    assert keys_while_running(make()) == expected


def test_key_function_object():
    key = bk._genexpr_key(i for i in I)
    assert key.__qualname__ == "_genexpr_key.<locals>.<lambda>"
    assert key.__module__ == "tarnexpy._buildkit"
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        key(1)


def test_two_generators_have_keys_of_their_own():
    g1, g2 = (i for i in I for j in J), (i for i in "xyz" for j in J)
    k1, k2 = bk._genexpr_key(g1), bk._genexpr_key(g2)
    next(g1), next(g1), next(g1), next(g2)
    assert (k1(), k2()) == ((2, "a"), ("x", "a"))


def generator_from(code_of, varnames):
    """A generator running the code of `code_of` with its locals renamed."""
    code = code_of.__code__.replace(co_varnames=varnames)
    return types.FunctionType(code, {})(0)


def stores_b_then_a(dummy):
    if False:
        a = 0  # gives `a` the first slot; the store is compiled away
    b = 1
    yield b
    a = 2
    yield a


def test_names_are_matched_literally():
    # "x." would match "(xy)" as a pattern; "xy" is stored first
    gen = generator_from(stores_b_then_a, ("dummy", "x.", "xy"))
    assert keys_while_running(gen) == [(), 1, (1, 2)]


def test_generators_without_two_names():
    def no_locals():
        yield 1

    key = bk._genexpr_key(no_locals())
    with pytest.raises(IndexError):
        key()
    gen = (i for i in I)
    list(gen)
    with pytest.raises(AttributeError):  # a finished generator has no frame
        bk._genexpr_key(gen)
    with pytest.raises(AttributeError):
        bk._genexpr_key([1, 2])


def dis_with(get_instructions):
    """A stand-in for the dis module that reads instructions with `get_instructions`."""
    return types.SimpleNamespace(haslocal=dis.haslocal, hasfree=dis.hasfree,
                                 get_instructions=get_instructions)


def test_failures_of_reading_the_instructions_pass_through(monkeypatch):
    def refusing(code):
        raise ValueError("refused")

    monkeypatch.setattr(bk, "dis", dis_with(refusing))
    with pytest.raises(ValueError, match="refused"):
        bk._genexpr_key((i, j) for i in I for j in J)


def test_module_names_are_looked_up_when_the_functions_run(monkeypatch):
    read = []

    def recording(code):
        read.append(code)
        return dis.get_instructions(code)

    monkeypatch.setattr(bk, "dis", dis_with(recording))
    gen = ((i, j) for i in I for j in J)
    key = bk._genexpr_key(gen)
    assert read == [gen.gi_code]
    next(gen)
    monkeypatch.setattr(bk, "simplify_tuple", lambda tup: ("simplified", tup))
    assert key() == ("simplified", (1, "a"))
