"""MLinExpr.sum of a full (n, n) expression beside the Python-level list
appends that build the same result lists.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_mlinexpr_sum.py [n] [repeats]

Prints, best of the repeats, for sum(axis=0) and sum() of an expression with
one term per cell (n * n summands, 10^6 for the default n = 1000):
- the sum itself (one native pass that gathers every summand's terms and
  makes each result list once);
- n * n Python-level list appends that put the same variables, gathered
  beforehand in the same order, into the lists of new result cells (only
  the appends are timed), and their ratio to the sum (above 1 the sum is
  faster);
- the same appends with each variable read from its cell in the loop, as a
  Python-level sum over the cells would do it, and their ratio;
- for scale, one native read of every cell (_flatten() of plain cells,
  which looks at each cell and changes nothing): the cells lie apart in
  memory, so any pass over them costs at least this.
Each sum is checked against the appended lists before any figure is printed.
"""

import sys
import time

import numpy as np

import tarnexpy as tx
from tarnexpy._arrayexpr import MLinExpr

from _timing import best_of, check


def timed_appends(repeats, targets, inputs, read):
    """Best time of appending inputs[k] (read: inputs[k].vars[0]) to the
    list targets[k] names, for every k, each run into new lists; and the
    lists of the last run, in their order of first use."""
    best, made = float("inf"), None
    for _ in range(repeats):
        fresh = {t: [] for t in dict.fromkeys(targets)}
        appends = [fresh[t].append for t in targets]
        start = time.perf_counter()
        if read:
            for append, cell in zip(appends, inputs):
                append(cell.vars[0])
        else:
            for append, item in zip(appends, inputs):
                append(item)
        best = min(best, time.perf_counter() - start)
        made = list(fresh.values())
    return best, made


def compare(name, e, axis, targets, repeats):
    cells = list(e._learr.flat)  # C order is nditer's order here
    items = [cell.vars[0] for cell in cells]
    t_sum, s = best_of(repeats, lambda: e.sum(axis))
    times = []
    for inputs, read in ((items, False), (cells, True)):
        t, lists = timed_appends(repeats, targets, inputs, read)
        for cell, made in zip(s._learr.flat, lists):
            check(len(cell.vars) == len(made) and all(a is b for a, b in zip(cell.vars, made)),
                  f"{name} terms")
        times.append(t)
    return name, t_sum, *times


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    model = tx.Model()
    x = model.addMVar((n, n))
    model.update()
    e = MLinExpr._from_mvar(x, force_full=True)

    columns = list(range(n))
    rows = [compare("sum(axis=0)", e, 0, columns * n, repeats),
            compare("sum()", e, None, [0] * (n * n), repeats)]
    t_read, _ = best_of(repeats, e._flatten)

    print(f"MLinExpr.sum of a full ({n}, {n}) expression, best of {repeats}; "
          f"{n * n} appends beside it")
    print(f"{'':14}{'sum':>10}{'appends':>10}{'ratio':>8}{'read+append':>14}{'ratio':>8}")
    for name, t_sum, t_appends, t_loop in rows:
        print(f"{name:14}{t_sum * 1e3:8.1f}ms{t_appends * 1e3:8.1f}ms{t_appends / t_sum:7.2f}x"
              f"{t_loop * 1e3:12.1f}ms{t_loop / t_sum:7.2f}x")
    print(f"one native read of every cell: {t_read * 1e3:.1f}ms")
    model.dispose()


if __name__ == "__main__":
    main()
