"""Reference-leak checks for the test suite.

    from leakcheck import assert_no_leaks

    def test_indexing_leaks_nothing(x, arr):
        assert_no_leaks(lambda: x[0, 1], operands=(x, arr))

`assert_no_leaks(op, operands=(), times=2000)` calls `op()` a few hundred
times to fill caches, then `times` times more, and asserts that

- the reference count of every object in `operands` is what it was before
  (pass the objects the operation reads or writes: the array, its cells, the
  model, the other operand, ...);
- the number of objects the garbage collector tracks did not grow with the
  repetitions (a leaked list, dict, tuple, expression or array cell shows);
- the number of memory blocks the interpreter has allocated did not grow with
  them either (a leaked float, int or str, which the collector does not
  track, shows).

An exception from `op` counts as its outcome and is dropped, so error paths
are checked the same way: give an operation that raises. Counts are taken
over two rounds of `times` calls, and each measure must stay within its
slack in at least one round, so a cache that fills once passes. Tracked
objects do not warm up over rounds: after a collection their count is exact,
and a few more (the check's own records among them) is all either round may
add, so even a list kept on one call in ten is caught. Memory blocks do warm
up: allocator arenas settle at their own pace, some hundred blocks over a few
hundred calls, so growth by less than half of `times` is forgiven there; a
float kept on every call grows both rounds by `times` and is caught.
"""

import gc
import sys

__all__ = ["assert_no_leaks"]

# Tracked objects a round may add without a leak: the check's own records
# of the counts and a cache that fills once.
TRACKED_SLACK = 10


def _repeat(op, times):
    for _ in range(times):
        try:
            op()
        except Exception:
            pass


def _state(operands):
    gc.collect()
    return ([sys.getrefcount(o) for o in operands], len(gc.get_objects()),
            sys.getallocatedblocks())


def assert_no_leaks(op, operands=(), times=2000):
    """Fails when `times` calls of `op()` leave references to `operands`,
    objects tracked by the collector or allocated memory blocks behind."""
    _repeat(op, max(200, times // 10))
    states = [_state(operands)]
    for _ in range(2):
        _repeat(op, times)
        states.append(_state(operands))
    refs = [state[0] for state in states]
    assert refs[1] == refs[0] and refs[2] == refs[0], (
        f"reference counts of the operands went from {refs[0]} to {refs[1]}, then {refs[2]}")
    objects = [b[1] - a[1] for a, b in zip(states, states[1:])]
    assert min(objects) <= TRACKED_SLACK, (
        f"{objects} more objects tracked after each {times} calls")
    # Python's allocator counts its blocks; under PYTHONMALLOC=malloc this is 0.
    blocks = [b[2] - a[2] for a, b in zip(states, states[1:])]
    assert min(blocks) < times // 2, (
        f"{blocks} more memory blocks allocated after each {times} calls")
