"""The leak check of the suite (tests/leakcheck.py) catches each kind of leak
it promises to: a kept reference, a kept tracked object, a kept float."""

import sys

import pytest

from leakcheck import assert_no_leaks


@pytest.mark.parametrize("leak, message", [
    (lambda kept, operand: kept.append(operand), "reference counts"),
    (lambda kept, operand: kept.append([]), "objects tracked"),
    (lambda kept, operand: kept.append(float(len(kept)) + 0.5), "memory blocks"),
])
def test_each_kind_of_leak_is_caught(leak, message):
    if message == "memory blocks" and sys.getallocatedblocks() == 0:
        pytest.skip("the interpreter does not count its memory blocks (PYTHONMALLOC=malloc)")
    kept, operand = [], object()
    with pytest.raises(AssertionError, match=message):
        assert_no_leaks(lambda: leak(kept, operand), operands=(operand,))

