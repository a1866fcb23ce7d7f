"""Names of every cell of an array shape (_nd_indexed_names) beside a
Python list comprehension of f-strings that makes the same names.

Run with the package importable, e.g.
    PYTHONPATH=build/stage python3 bench/bench_buildkit_names.py [n] [repeats]

Prints, best of the repeats, for n cells: the vector shapes (n,) and
(1, n, 1), and a square shape of about n cells; each result is checked
against the comprehension's list before any figure is printed.
"""

import math
import sys

from tarnexpy._buildkit import _nd_indexed_names

from _timing import best_of, check, report


def main(n=1_000_000, repeats=5):
    side = math.isqrt(n)
    cases = [
        ((n,), lambda: [f"x[{i}]" for i in range(n)]),
        ((1, n, 1), lambda: [f"x[0,{i},0]" for i in range(n)]),
        ((side, side), lambda: [f"x[{i},{j}]" for i in range(side) for j in range(side)]),
    ]
    print(f"best of {repeats}")
    for shape, comprehension in cases:
        floor, expected = best_of(repeats, comprehension)
        ours, got = best_of(repeats, lambda: _nd_indexed_names("x", shape))
        check(got == expected, f"names of {shape}")
        report(f"_nd_indexed_names {shape}", ours, "f-string comprehension", floor)


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
