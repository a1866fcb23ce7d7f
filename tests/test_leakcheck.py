"""The leak check of the suite (tests/leakcheck.py) catches each kind of leak
it promises to (a kept reference, a tracked object kept now and then, a kept
float) and passes operations that keep nothing, or fill a cache once."""

import sys

import pytest

from leakcheck import assert_no_leaks


def every(n, keep):
    """An operation that keeps keep() on one call in n."""
    calls = []

    def op(kept, operand):
        calls.append(None)
        if len(calls) % n == 0:
            kept.append(keep(operand))
    return op


# The fewest calls a round of the suite makes, and the default.
TIMES = [400, 2000]


@pytest.mark.parametrize("times", TIMES)
@pytest.mark.parametrize("leak, message", [
    (every(1, lambda operand: operand), "reference counts"),
    (every(10, lambda operand: []), "objects tracked"),
    (every(1, lambda operand: float(id(operand)) + 0.5), "memory blocks"),
], ids=["reference", "list-in-ten-calls", "float"])
def test_each_kind_of_leak_is_caught(leak, message, times):
    if message == "memory blocks" and sys.getallocatedblocks() == 0:
        pytest.skip("the interpreter does not count its memory blocks (PYTHONMALLOC=malloc)")
    kept, operand = [], object()
    with pytest.raises(AssertionError, match=message):
        assert_no_leaks(lambda: leak(kept, operand), operands=(operand,), times=times)


def fills_a_cache_once(cache, operand):
    cache.setdefault("held", [operand, {}])


@pytest.mark.parametrize("times", TIMES)
@pytest.mark.parametrize("op", [
    lambda cache, operand: [float(i) + 0.5 for i in range(3)] + [[operand]],
    lambda cache, operand: {}[operand],  # raises every time
    fills_a_cache_once,
], ids=["temporaries", "raises", "cache"])
def test_an_operation_that_keeps_nothing_passes(op, times):
    cache, operand = {}, object()
    assert_no_leaks(lambda: op(cache, operand), operands=(operand,), times=times)
