"""tarnexpy._buildkit._listify: the keys of one or more index sets, and
keyword values expanded to one value per key."""

import numpy as np
import pytest

from tarnexpy import _buildkit as bk


class Pair(tuple):
    """A tuple subclass: spliced into no key."""


@pytest.mark.parametrize(
    "sets, keys",
    [
        ((3,), [0, 1, 2]),
        ((["a", "b"],), ["a", "b"]),
        ((2, ["a", "b"]), [(0, "a"), (0, "b"), (1, "a"), (1, "b")]),
        (([(0, "a"), (1, "b")], 2), [(0, "a", 0), (0, "a", 1), (1, "b", 0), (1, "b", 1)]),
        (([((0, 1), "a")], 2), [((0, 1), "a", 0), ((0, 1), "a", 1)]),
        (([(0, "a"), (1, "b")],), [(0, "a"), (1, "b")]),
        ((range(3),), [0, 1, 2]),
        (([Pair((0, 1))], ["z"]), [(Pair((0, 1)), "z")]),
        ((0,), []),
        ((2, 0), []),
    ],
)
def test_keys_of_the_index_sets(sets, keys):
    lst = bk._listify(*sets)
    assert type(lst.index) is list and lst.index == keys and lst.len == len(keys)
    assert [type(k) for k in lst.index] == [type(k) for k in keys]


@pytest.mark.parametrize(
    "sets, error",
    [((), IndexError), ((2.5,), TypeError), ((True,), TypeError), ((2, np.int64(2)), TypeError)],
)
def test_index_sets_that_are_refused(sets, error):
    with pytest.raises(error):
        bk._listify(*sets)


@pytest.mark.parametrize(
    "kwargs, default, expected",
    [
        ({"v": 0}, None, [0, 0, 0, 0]),
        ({"v": [[1, 2], [3, 4]]}, None, [1, 2, 3, 4]),
        ({"v": np.array([[1, 2], [3, 4]])}, None, [1, 2, 3, 4]),
        ({"v": "v"}, None, ["v", "v", "v", "v"]),
        ({"v": {(0, 1): 5.0, "other": 1}}, None, [None, 5.0, None, None]),
        ({"v": ("a", "b")}, None, ["a", "b"]),  # no length check
        ({}, None, [None, None, None, None]),
        ({}, [[9], [8]], [9, 8]),
        ({"v": {}}, -1, [-1, -1, -1, -1]),
        ({"v": iter([[1], [2]])}, None, [1, 2]),
    ],
)
def test_values_per_key(kwargs, default, expected):
    lst = bk._listify(2, 2, **kwargs)
    assert lst.listify("v", default) == expected


def test_single_values_are_shared_not_copied():
    value = object()
    got = bk._listify(["a", "b"], v=value).listify("v", None)
    assert got[0] is value and got[1] is value
    assert bk._listify(0, v=value).listify("v", None) == []


@pytest.mark.parametrize(
    "x, expected",
    [
        ([(0, "a"), (0, "b")], [0, "a", 0, "b"]),
        ([[1, 2], [3, 4]], [1, 2, 3, 4]),
        ([[[1, 2]], [[3]]], [1, 2, 3]),
        ([[]], []),
        ([("ab", 1)], ["ab", 1]),
    ],
)
def test_flatten_level_by_level(x, expected):
    assert bk._listify(1).flatten(x) == expected


@pytest.mark.parametrize(
    "x",
    [[1, 2, 3], [], ["ab", "cd"], [[1, 2], 3], ["ab", ["c"]],
     [np.array([1]), np.array([2])]],  # equal to the list of their values: kept
    ids=["flat", "empty", "strings", "mixed", "string-first", "equal-arrays"],
)
def test_flatten_keeps_lists_that_go_no_flatter(x):
    assert bk._listify(1).flatten(x) is x


def test_flatten_calls_itself_through_the_instance():
    class Counting(bk._listify):
        calls = 0

        def flatten(self, x):
            Counting.calls += 1
            return super().flatten(x)

    assert Counting(1, v=[[[1]], [[2]]]).listify("v", None) == [1, 2]
    assert Counting.calls == 3


def test_errors_of_the_values_pass_through():
    def broken():
        yield 1
        raise ValueError("broken")

    with pytest.raises(ValueError, match="broken"):
        bk._listify(2, v=broken()).listify("v", None)
    with pytest.raises(TypeError):
        bk._listify(1).flatten(5)
