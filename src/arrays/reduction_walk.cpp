#include "reduction_walk.h"

#include <array>
#include <cstdlib>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tnx {
namespace {

constexpr size_t kIn = 0, kOut = 1;
using AxisStrides = std::array<Index, 2>;  // input bytes, result positions

// NumPy orders the axes of a 'K'-order iterator by a stable insertion sort
// from the fastest axis outwards: an axis moves inwards past another when
// every operand that strides along both moves less along it; a pair no
// operand strides along both of decides nothing and is stepped over.
// `order` holds axis numbers, fastest (last C axis) first.
void sort_axes(std::vector<size_t> &order, const std::vector<AxisStrides> &strides) {
    for (size_t i0 = 1; i0 < order.size(); ++i0) {
        const size_t axis = order[i0];
        const AxisStrides &s0 = strides[axis];
        size_t insert_at = i0;
        for (size_t i1 = i0; i1-- > 0;) {
            const AxisStrides &s1 = strides[order[i1]];
            bool compared = false, swap = false;
            for (size_t op = 0; op < s0.size(); ++op) {
                if (s0[op] == 0 || s1[op] == 0) continue;
                // Any operand that disagrees keeps C order.
                if (std::abs(s1[op]) <= std::abs(s0[op]))
                    swap = false;
                else if (!compared)
                    swap = true;
                compared = true;
            }
            if (!compared) continue;
            if (!swap) break;
            insert_at = i1;
        }
        if (insert_at != i0) {
            for (size_t k = i0; k > insert_at; --k) order[k] = order[k - 1];
            order[insert_at] = axis;
        }
    }
}

// NumPy walks an axis backwards when no operand strides forwards along it
// and one strides backwards.
bool walks_backwards(const AxisStrides &s) {
    bool negative = false;
    for (Index stride : s) {
        if (stride > 0) return false;
        if (stride < 0) negative = true;
    }
    return negative;
}

}  // namespace

ReductionPlan plan_reduction(std::span<const Index> shape, std::span<const Index> strides,
                             std::span<const Index> axes) {
    const size_t ndim = shape.size();
    if (strides.size() != ndim) throw py::value_error("strides do not match the shape");
    if (axes.size() != ndim)
        throw py::value_error("axes list of " + std::to_string(axes.size()) +
                              " entries for an array of dimension " + std::to_string(ndim));
    ReductionPlan plan;
    for (size_t i = 0; i < ndim; ++i) {
        if (axes[i] == -1) continue;
        if (axes[i] != static_cast<Index>(plan.result_shape.size()))
            throw py::value_error("axes list entries must be -1 or the result axes 0, 1, ... in "
                                  "order");
        plan.result_shape.push_back(shape[i]);
    }
    for (Index d : shape)
        if (d == 0) plan.empty = true;
    if (plan.empty) return plan;

    const std::vector<Index> result_strides = c_strides(plan.result_shape, 1);
    // Length-1 axes stride along nothing, for the input as for the result.
    std::vector<AxisStrides> axis_strides(ndim);
    for (size_t i = 0; i < ndim; ++i) {
        if (shape[i] == 1) continue;
        axis_strides[i][kIn] = strides[i];
        axis_strides[i][kOut] = axes[i] == -1 ? 0 : result_strides[axes[i]];
    }
    std::vector<size_t> order(ndim);
    for (size_t k = 0; k < ndim; ++k) order[k] = ndim - 1 - k;
    sort_axes(order, axis_strides);

    for (size_t axis : order) {
        AxisStrides s = axis_strides[axis];
        const Index len = shape[axis];
        if (len == 1) continue;
        if (walks_backwards(s)) {
            plan.in_offset += (len - 1) * s[kIn];
            plan.out_offset += (len - 1) * s[kOut];
            s[kIn] = -s[kIn];
            s[kOut] = -s[kOut];
        }
        // An axis that continues the loop inside it merges with that loop.
        if (!plan.lengths.empty()) {
            const Index inner = plan.lengths.back();
            if (plan.in_strides.back() * inner == s[kIn] &&
                plan.out_strides.back() * inner == s[kOut]) {
                plan.lengths.back() *= len;
                continue;
            }
        }
        plan.lengths.push_back(len);
        plan.in_strides.push_back(s[kIn]);
        plan.out_strides.push_back(s[kOut]);
    }
    return plan;
}

}  // namespace tnx
