"""Every member of every array class, called with hostile arguments, either
returns or raises a Python exception: no argument reaches native code
unchecked. (A crash here ends the test run.) SystemError, which reports a
fault of native code rather than of the arguments, is never the answer."""

import inspect
import itertools
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import tarnexpy as tx
from tarnexpy._arrayexpr import (
    MConstr, MGenConstr, MLinExpr, MNLExpr, MQConstr, MQuadExpr, MVar)


class Hostile:
    """Refuses every protocol a native function might try on it."""

    def __index__(self):
        raise RuntimeError("index")

    def __float__(self):
        raise RuntimeError("float")

    def __len__(self):
        return -1

    def __getitem__(self, key):
        raise RuntimeError("getitem")

    def __iter__(self):
        raise RuntimeError("iter")


@pytest.fixture(scope="module")
def world():
    m = tx.Model()
    x = m.addMVar((2, 3))
    y = m.addMVar(3)
    m.update()
    m._setsolution("X", list(range(9)))
    broken = sp.csr_matrix(np.ones((2, 3)))
    broken.indices[0] = 99
    arguments = [
        None, "s", 2**70, -1, 1.5, float("nan"), [], [[1, 2], [3]], Hostile(), object(),
        np.zeros((0, 3)), np.ones((3, 3)), np.array(["a"]), np.array([1j]),
        np.empty((2, 3), dtype=object), broken, sp.coo_array(np.ones((2, 3))),
        x, y[0], 2 * x, x * x, tx.LinExpr(), [(broken, y)], [(1, 2, 3)],
    ]
    instances = {
        MVar: [x, MVar(np.empty(0, dtype=object))],
        MLinExpr: [2 * x + 1, y * 1.0, MLinExpr.zeros((0,))],
        MQuadExpr: [x * x, y @ np.eye(3) @ y],
        MConstr: [m.addConstr(y <= 1)],
        MQConstr: [m.addConstr(tx.TempConstr(y * y, tx.TNX.LESS_EQUAL, 1))],
        MGenConstr: [MGenConstr(np.empty(0, dtype=object))],
        MNLExpr: [x.nl, 1 / y, MVar(np.empty(0, dtype=object)).nl],
    }
    yield arguments, instances
    m.dispose()


def members(cls):
    for name, member in vars(cls).items():
        if name != "__init__" and (callable(member)
                                   or isinstance(member, (classmethod, staticmethod))):
            yield name, member


def attempt(faults, fn, args, what):
    try:
        fn(*args)
    except SystemError as e:
        faults.append("%s%r: %r" % (what, args, e))
    except Exception:
        pass


@pytest.mark.parametrize(
    "cls", [MVar, MLinExpr, MQuadExpr, MNLExpr, MConstr, MQConstr, MGenConstr],
    ids=lambda c: c.__name__)
def test_members_survive_hostile_arguments(world, cls):
    arguments, instances = world
    faults = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        call_every_member(cls, arguments, instances, faults)
    assert faults == []


def call_every_member(cls, arguments, instances, faults):
    for name, member in members(cls):
        unbound = isinstance(member, (classmethod, staticmethod))
        nparams = len(inspect.signature(getattr(cls, name)).parameters) - (
            0 if isinstance(member, staticmethod) else 1)
        for obj in instances[cls]:
            fn = getattr(cls, name) if unbound else getattr(obj, name)
            # Every argument alone; pairs of a few for two-argument members.
            calls = (itertools.product(arguments[:10], repeat=2) if nparams >= 2 else
                     itertools.product(arguments, repeat=min(max(nparams, 0), 1)))
            if nparams >= 2:
                calls = itertools.chain(calls, ((a, a) for a in arguments))
            for args in calls:
                attempt(faults, fn, args, "%s.%s" % (cls.__name__, name))
    for arg in arguments:
        attempt(faults, cls, (arg,), cls.__name__)


# ---- member lookups along the MRO -------------------------------------------


class CollidingKey(str):
    """A class-dictionary key whose hash is that of `name`: a lookup of `name`
    compares it, which runs `effect`."""

    def __new__(cls, text, name, effect):
        key = super().__new__(cls, text)
        key.name, key.effect = name, effect
        return key

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.effect()
        return False


@pytest.fixture
def x3():
    m = tx.Model()
    x = m.addMVar(3)
    m.update()
    yield x
    m.dispose()


def test_a_lookup_that_reassigns_bases_walks_the_mro_it_read(x3):
    """The key's __eq__ replaces the MRO being walked, which frees the old
    one (long enough that the memory goes back to the allocator). A walk of
    the freed tuple reads memory that still holds its old items here, so
    only the sanitized run of the suite (.ci/run) reports the fault."""
    swaps = []
    deep = MVar
    for i in range(24):
        deep = type("Deep%d" % i, (deep,), {})

    class Other(MVar):
        pass

    def swap():
        swaps.append(Sub.__bases__)
        Sub.__bases__ = (Other,) if Sub.__bases__ == (deep,) else (deep,)

    Sub = type("Sub", (deep,), {CollidingKey("k", "_idxarr", swap): None})
    s = Sub(x3._vararr)
    for _ in range(4):
        assert repr(s) == repr(x3)
    assert swaps


def test_a_lookup_that_raises_stops_the_walk(x3):
    seen = []

    def fail():
        raise LookupError("hostile key")

    Mid = type("Mid", (MVar,), {CollidingKey("k", "_idxarr", lambda: seen.append("mid")): None})
    Sub = type("Sub", (Mid,), {CollidingKey("k", "_idxarr", fail): None})
    with pytest.raises(LookupError, match="hostile key"):
        repr(Sub(x3._vararr))
    assert seen == []


def test_a_lookup_finds_what_the_mro_holds():
    from tarnexpy import _coretest

    class Base:
        marker = 1

    class Derived(Base):
        pass

    assert _coretest.type_lookup(Derived, "marker") == 1
    assert _coretest.type_lookup(Derived, "absent") is None
