// The axes of a sum over an array, as the array classes' sum methods take
// them from _toolbox._axis_to_axeslist.
#ifndef TNX_SUM_AXES_H
#define TNX_SUM_AXES_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "kernels/strided_walk.h"

namespace tnx {

// _axis_to_axeslist(axis, ndim), looked up when this runs: one entry per
// axis, -1 for a summed axis, else the number of the result axis it becomes.
// An axis that it refuses with IndexError is reported as TarnexError(-1,
// "Invalid axis specifications: " + format(axis)), raised in the context of
// the IndexError; other errors pass unchanged.
std::vector<Index> sum_axes(pybind11::handle axis, pybind11::handle ndim);

}  // namespace tnx

#endif  // TNX_SUM_AXES_H
