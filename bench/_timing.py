"""Timing helper shared by the benchmarks."""

import time


def best_of(repeats, fn):
    """Best time of `fn()` over `repeats` runs, and the last result. Each
    result is dropped outside the timed region, so its release is not timed."""
    best, result = float("inf"), None
    for _ in range(repeats):
        result = None
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result
