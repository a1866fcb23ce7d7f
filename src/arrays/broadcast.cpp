/*
 * Implements the broadcast helpers: stride mapping, NumPy's error text, and the in-place check,
 * which builds on broadcast_shape_or_throw to turn a failed broadcast_shape into the shared error.
 */
#include "broadcast.h"

#include <algorithm>
#include <string>

namespace py = pybind11;

namespace tnx {

std::vector<Index> broadcast_strides(std::span<const Index> shape,
                                     std::span<const Index> strides,
                                     std::span<const Index> out) {
    // A strides list of another length than the shape also raises this error.
    if (shape.size() > out.size() || strides.size() != shape.size())
        throw py::value_error("operand has more dimensions than the broadcast shape");
    std::vector<Index> result(out.size(), 0);
    const size_t lead = out.size() - shape.size();
    for (size_t i = 0; i < shape.size(); ++i)
        result[lead + i] = shape[i] == out[lead + i] ? strides[i] : 0;
    return result;
}

void throw_broadcast_error(std::span<const Index> a, std::span<const Index> b) {
    throw py::value_error("operands could not be broadcast together with shapes " +
                          shape_text(a, ",") + " " + shape_text(b, ",") + " ");
}

std::vector<Index> broadcast_shape_or_throw(std::span<const Index> a, std::span<const Index> b) {
    auto out = broadcast_shape(a, b);
    if (!out) throw_broadcast_error(a, b);
    return std::move(*out);
}

void check_broadcast_into(std::span<const Index> target, std::span<const Index> operand) {
    const std::vector<Index> out = broadcast_shape_or_throw(target, operand);
    // Target (3,) with operand (2,3) broadcasts to (2,3), which differs from the target, so it
    // raises.
    if (!std::ranges::equal(out, target))
        throw py::value_error("non-broadcastable output operand with shape " +
                              shape_text(target, ",") + " doesn't match the broadcast shape " +
                              shape_text(out, ","));
}

}  // namespace tnx
