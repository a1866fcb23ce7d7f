// MLinExpr: sums over axes.
//
// One native pass over the cells gathers every summand's terms, and each
// result list is then made once. The terms of a result cell follow the order
// in which NumPy's reducing iterator visits its summands (memory order, not
// C order, for transposed and reversed arrays); they are concatenated, never
// merged.
#include <vector>

#include "arrayexpr/class_bodies.h"
#include "arrays/array_views.h"
#include "arrays/reduction_walk.h"
#include "arrays/sum_axes.h"
#include "cells/cell_build.h"
#include "runtime/lazy_modules.h"
#include "mlinexpr.h"

namespace arrayexpr::mlinexpr {

using tnx::call_method;
using tnx::get_attr;
using tnx::Index;
using tnx::ObjectArrayView;

py::object sum(PyObject *const *args) {
    py::handle self = args[0], axis = args[1];
    PyTypeObject *type = linexpr_type();
    tnx::numpy();
    call_method(self, TNX_NAME("_convert_to_full"));
    py::object learr = learr_of(self);
    const std::vector<Index> axes = tnx::sum_axes(axis, get_attr(learr, TNX_NAME("ndim")));
    ObjectArrayView cells(learr.ptr());
    const tnx::ReductionPlan plan = tnx::plan_reduction(cells.shape(), cells.strides(), axes);
    py::object out = call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("_zeros_full"),
                                 tnx::shape_tuple(plan.result_shape));
    py::object sums = learr_of(out);
    ObjectArrayView sum_cells(sums.ptr());
    const std::span<PyObject *> slots = sum_cells.span();
    require(sum_cells.size() == tnx::shape_size(plan.result_shape));
    // Each cell is flattened as it is reached, in the same pass, so that its
    // lists hold its whole expression when they are read; every cell of self
    // ends flattened, as self._flatten() would leave it.
    tnx::sum_linexprs(type, slots, cells.size(), [&](auto &&visit) {
        tnx::walk_reduction(plan, cells, [&](PyObject *summand, Index pos) {
            if (is_flat(summand, type)) return visit(summand, pos);
            py::object held = tnx::hold(summand);
            call_method(held, TNX_NAME("_flatten"));
            visit(held.ptr(), pos);
        });
    });
    return out;
}

}  // namespace arrayexpr::mlinexpr
