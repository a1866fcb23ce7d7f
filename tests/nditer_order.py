"""The order in which numpy.nditer visits the summands of a sum over axes,
the order the array classes' sums must give their terms in."""

import numpy as np

from tarnexpy._toolbox import _axis_to_axeslist


def visiting_order(arr, axes):
    """The cells of `arr` summed into each result cell, in the order
    numpy.nditer visits them for a reduction mapped through `axes`."""
    axeslist = _axis_to_axeslist(axes, arr.ndim)
    shape = tuple(d for d, a in zip(arr.shape, axeslist) if a != -1)
    out = np.empty(shape, dtype=object)
    for pos in np.ndindex(*shape):
        out[pos] = []
    with np.nditer([arr, out], flags=["refs_ok", "reduce_ok", "external_loop", "buffered",
                                      "zerosize_ok"],
                   op_flags=[["readonly"], ["readwrite"]], op_axes=[None, axeslist],
                   op_dtypes=["object", "object"]) as it:
        for x, y in it:
            for k in range(x.shape[0]):
                y[k].append(x[k])
    return out
