"""tarnexpy._buildkit: names of indexed elements (_indexname), of every cell
of a shape (_nd_indexed_names) and one-element index tuples
(simplify_tuple)."""

import numpy as np
import pytest

from tarnexpy import _buildkit as bk


@pytest.mark.parametrize(
    "name, index, expected",
    [
        ("x", (1, 2), "x[1,2]"),
        ("x", 5, "x[5]"),
        ("x", "ab", "x[ab]"),
        ("x", (), "x[]"),
        ("x", [3], "x[3]"),
        ("x", (1, "a"), "x[1,a]"),
        ("x", range(2), "x[0,1]"),
        (7, (0,), "7[0]"),
        ("", (1,), ""),
        (None, 5, ""),
        (0, "ab", ""),
    ],
)
def test_indexname(name, index, expected):
    assert bk._indexname(name, index) == expected


def test_indexname_takes_the_whole_index_when_an_item_has_no_text():
    class NoText:
        def __str__(self):
            raise TypeError("no text")

        def __repr__(self):
            return "NoText()"

    index = [1, NoText()]
    assert bk._indexname("x", index) == "x[%s]" % str(index)

    class Broken:
        def __iter__(self):
            raise ValueError("broken")

    with pytest.raises(ValueError, match="broken"):
        bk._indexname("x", Broken())


@pytest.mark.parametrize(
    "tup, expected",
    [((5,), 5), ([7], 7), ("a", "a"), ({0: "zero"}, "zero")],
)
def test_simplify_tuple_of_one(tup, expected):
    assert bk.simplify_tuple(tup) == expected


@pytest.mark.parametrize("tup", [(1, 2), (), [1, 2]])
def test_simplify_tuple_of_other_lengths_is_the_argument(tup):
    assert bk.simplify_tuple(tup) is tup


@pytest.mark.parametrize(
    "shape, expected",
    [
        ((3,), ["x[0]", "x[1]", "x[2]"]),
        ((1, 3), ["x[0,0]", "x[0,1]", "x[0,2]"]),
        ((3, 1), ["x[0,0]", "x[1,0]", "x[2,0]"]),
        ((1, 4, 1), ["x[0,0,0]", "x[0,1,0]", "x[0,2,0]", "x[0,3,0]"]),
        ((1, 1), ["x[0,0]"]),
        ((2, 2), ["x[0,0]", "x[0,1]", "x[1,0]", "x[1,1]"]),
        ((2, 1, 3), ["x[0,0,0]", "x[0,0,1]", "x[0,0,2]", "x[1,0,0]", "x[1,0,1]", "x[1,0,2]"]),
        ((0,), []),
        ((2, 0), []),
        ((-1,), []),
        ((np.int64(2), np.int32(1)), ["x[0,0]", "x[1,0]"]),
    ],
)
def test_names_of_a_shape(shape, expected):
    names = bk._nd_indexed_names("x", shape)
    assert type(names) is list and names == expected


def test_names_of_the_empty_shape_hold_the_prefix_itself():
    prefix = object()
    names = bk._nd_indexed_names(prefix, ())
    assert type(names) is list and len(names) == 1 and names[0] is prefix


@pytest.mark.parametrize("shape", [(5,), (1, 3, 1), (2, 3), (3, 2, 2)])
@pytest.mark.parametrize("prefix", ["", "v", "größe", "变量", "x😀"])
def test_names_match_a_plain_python_rendering(shape, prefix):
    expected = [f"{prefix}[{','.join(map(str, idx))}]" for idx in np.ndindex(shape)]
    assert bk._nd_indexed_names(prefix, shape) == expected


def test_a_prefix_that_is_no_string():
    # vector shapes format it with an empty format code, others with "s"
    assert bk._nd_indexed_names(7, (2,)) == ["7[0]", "7[1]"]
    with pytest.raises(ValueError, match="format code 's'"):
        bk._nd_indexed_names(7, (2, 2))
    assert bk._nd_indexed_names(7, (2, 0)) == []


@pytest.mark.parametrize(
    "shape, error, message",
    [
        ((2**31,), OverflowError, "value too large to convert to int"),
        ((-(2**31) - 1,), OverflowError, "value too large to convert to int"),
        ([], ValueError, "empty"),
        (5, TypeError, "not iterable"),
        ((2.0,), TypeError, "integer"),
    ],
)
def test_shapes_that_are_refused(shape, error, message):
    with pytest.raises(error, match=message):
        bk._nd_indexed_names("x", shape)


def test_large_vector():
    names = bk._nd_indexed_names("x", (1, 10**6))
    assert len(names) == 10**6 and names[0] == "x[0,0]" and names[-1] == "x[0,999999]"
