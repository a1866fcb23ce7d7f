// Sums over axes: the walk that pairs every item of an array with the
// position of the result cell it is summed into, in the order in which
// numpy.nditer visits them for
//
//   np.nditer([arr, out], flags=["refs_ok", "reduce_ok", "external_loop",
//             "buffered", "zerosize_ok"], op_flags=[["readwrite"], ["readwrite"]],
//             op_axes=[None, axes], op_dtypes=["object", "object"])
//
// with `out` a fresh C-contiguous array of the result shape. That order is
// NumPy's 'K' order, the memory order of the operands: it differs from C
// order for transposed and negative-stride arrays, and the term order of
// summed cells follows it.
//
// Pure C++ over shapes and byte strides. Use:
//   tnx::ObjectArrayView cells(learr);
//   tnx::ReductionPlan plan = tnx::plan_reduction(cells.shape(), cells.strides(), axes);
//   // plan.result_shape: the shape of the result array to make
//   tnx::walk_reduction(plan, cells, [&](PyObject *summand, tnx::Index pos) { ... });
// `axes` is the list of _toolbox._axis_to_axeslist: one entry per axis, -1
// for an axis that is summed, else the number of the result axis it becomes
// (0, 1, ... in axis order).
#ifndef TNX_REDUCTION_WALK_H
#define TNX_REDUCTION_WALK_H

#include <Python.h>

#include <span>
#include <vector>

#include "kernels/strided_walk.h"
#include "array_views.h"

namespace tnx {

struct ReductionPlan {
    std::vector<Index> result_shape;  // lengths of the kept axes, in axis order
    // The loops of the walk, innermost first: each with its length, the
    // byte stride of the input and the position stride of the result.
    std::vector<Index> lengths;
    std::vector<Index> in_strides;
    std::vector<Index> out_strides;
    Index in_offset = 0;   // bytes from the data pointer to the first item visited
    Index out_offset = 0;  // result position of the first item visited
    bool empty = false;    // no item to visit
};

// The walk over an array of `shape` and byte `strides`. ValueError when
// `axes` has not one entry per axis or is not of the form above.
ReductionPlan plan_reduction(std::span<const Index> shape, std::span<const Index> strides,
                             std::span<const Index> axes);

// Calls visit(item, pos) for every item of the planned array whose data
// pointer is `data`: the item's address and the C-order position of its
// result cell.
template <typename F>
void walk_reduction(const ReductionPlan &plan, char *data, F &&visit) {
    if (plan.empty) return;
    const size_t n = plan.lengths.size();
    char *in = data + plan.in_offset;
    Index out = plan.out_offset;
    if (n == 0) {
        visit(in, out);
        return;
    }
    std::vector<Index> counter(n, 0);
    const Index inner = plan.lengths[0];
    for (;;) {
        char *p = in;
        Index o = out;
        for (Index i = 0; i < inner; ++i, p += plan.in_strides[0], o += plan.out_strides[0])
            visit(p, o);
        // Carry into the outer loops.
        size_t loop = 0;
        for (;;) {
            if (++loop == n) return;
            in += plan.in_strides[loop];
            out += plan.out_strides[loop];
            if (++counter[loop] < plan.lengths[loop]) break;
            in -= plan.in_strides[loop] * plan.lengths[loop];
            out -= plan.out_strides[loop] * plan.lengths[loop];
            counter[loop] = 0;
        }
    }
}

// The same over the cells of an object array: visit(summand, pos) with the
// summand borrowed (a NULL cell reads as None).
template <typename F>
void walk_reduction(const ReductionPlan &plan, const ObjectArrayView &cells, F &&visit) {
    walk_reduction(plan, cells.data(),
                   [&](char *item, Index pos) { visit(ObjectArrayView::cell(item), pos); });
}

}  // namespace tnx

#endif  // TNX_REDUCTION_WALK_H
