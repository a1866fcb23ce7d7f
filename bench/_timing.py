"""Timing and reporting helpers shared by the benchmarks."""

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


def check(ok, what):
    """Stops the run on a wrong result: a fast wrong answer is no answer."""
    if not ok:
        raise SystemExit(f"wrong result: {what}")


def report(label, seconds, floor_label, floor):
    """One line: our time beside the floor's and their ratio."""
    print(f"  {label:<30}{seconds * 1e3:9.2f} ms   {floor_label:<28}{floor * 1e3:9.2f} ms   "
          f"ratio {seconds / floor:5.2f}")
