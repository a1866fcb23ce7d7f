"""Arrays whose `shape` says other dimensions than their data hold: a shape
that an ndarray subclass (or a subclass of a SciPy matrix) reports is what
its property returns, while NumPy and SciPy walk the buffer they hold.

    B = claiming(np.ones((2, 3)), (3,))     # reports (3,) at every read
    Q = lying(np.ones((2, 2)))              # reports (3, 3) ...
    Q = lying(np.ones((2, 2)), lies=1)      # ... at its first read only

Arrays that NumPy derives from either (a view, a reshape, a product)
report their own shape.
"""

import math

import numpy as np

__all__ = ["Claims", "claiming", "lying"]


class Claims(np.ndarray):
    """An array that reports `claim` as its shape; arrays NumPy derives from
    it report their own."""

    claim = None

    @property
    def shape(self):
        own = np.ndarray.shape.__get__(self)
        return own if self.claim is None else self.claim


def claiming(data, claim):
    """A view of `data` (an array, or what numpy.asarray makes one of) that
    reports the shape `claim` (None: its own)."""
    out = np.asarray(data).view(Claims)
    out.claim = claim
    return out


def lying(Q, lies=math.inf):
    """Q as an instance of a subclass of its class that reports the shape
    (3, 3) at its first `lies` reads, its own after."""
    base = type(Q)

    class LyingShape(base):
        lies = 0

        @property
        def shape(self):
            if self.lies == 0:
                return base.shape.__get__(self)
            self.lies -= 1
            return (3, 3)

        @shape.setter
        def shape(self, value):
            base.shape.__set__(self, value)

    out = Q.view(LyingShape) if isinstance(Q, np.ndarray) else LyingShape(Q)
    out.lies = lies
    return out
