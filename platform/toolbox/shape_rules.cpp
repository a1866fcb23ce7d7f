/*
 * Pure shape arithmetic for the matmul kernels and the shape helpers. plan_matmul checks two
 * operand shapes under NumPy's matmul rule; it uses broadcast for their leading dimensions and
 * fits_numpy for the size of the result. batch_offsets turns a plan's batch shape into byte
 * offsets per block through for_each_position, and axes_list maps a summed axis to the numbering
 * of the result. Failures come back as nullopt, and only plan_matmul fills a message.
 */
#include "shape_rules.h"

#include <algorithm>

namespace toolbox {

std::string format_shape(const Shape &shape) {
    std::string text = "(";
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (d) text += ", ";
        text += std::to_string(shape[d]);
    }
    // A one-element shape keeps the tuple's trailing comma, as in "(4,)".
    if (shape.size() == 1) text += ",";
    return text + ")";
}

std::optional<Shape> broadcast(const Shape &a, const Shape &b) {
    const std::size_t ndim = std::max(a.size(), b.size());
    Shape out(ndim);
    for (std::size_t i = 0; i < ndim; ++i) {
        // i counts from the last dimension
        const std::int64_t da = i < a.size() ? a[a.size() - 1 - i] : 1;
        const std::int64_t db = i < b.size() ? b[b.size() - 1 - i] : 1;
        if (da != db && da != 1 && db != 1) return std::nullopt;
        // When da is 1 the result takes db; otherwise db equals da or is 1, so da is right.
        out[ndim - 1 - i] = da == 1 ? db : da;
    }
    return out;
}

std::optional<MatmulPlan> plan_matmul(const Shape &left, const Shape &right,
                                      std::string &why) {
    if (left.empty() || right.empty()) {
        why = "matrix multiplication needs operands of at least one dimension, "
              "got shapes " + format_shape(left) + " and " + format_shape(right);
        return std::nullopt;
    }
    MatmulPlan plan;
    plan.left_vector = left.size() == 1;
    plan.right_vector = right.size() == 1;
    const std::int64_t left_k = left.back();
    // For a matrix right operand, k is its second-to-last dimension. For example, (2, 3) @ (5, 3,
    // 4) gives left_k 3 and right_k 3.
    const std::int64_t right_k = plan.right_vector ? right[0] : right[right.size() - 2];
    if (left_k != right_k) {
        why = "shapes " + format_shape(left) + " and " + format_shape(right) +
              " are not aligned for matrix multiplication: " +
              std::to_string(left_k) + " != " + std::to_string(right_k);
        return std::nullopt;
    }
    plan.k = left_k;
    // m and n keep their default of 1 for a vector operand, and its batch stays empty.
    if (!plan.left_vector) {
        plan.m = left[left.size() - 2];
        plan.left_batch.assign(left.begin(), left.end() - 2);
    }
    if (!plan.right_vector) {
        plan.n = right.back();
        plan.right_batch.assign(right.begin(), right.end() - 2);
    }
    // Continuing the example: left_batch (), right_batch (5), batch (5), result (5, 2, 4).
    auto batch = broadcast(plan.left_batch, plan.right_batch);
    if (!batch) {
        why = "stacked dimensions of shapes " + format_shape(left) + " and " +
              format_shape(right) + " are not broadcastable";
        return std::nullopt;
    }
    plan.batch = *batch;
    plan.result = plan.batch;
    if (!plan.left_vector) plan.result.push_back(plan.m);
    if (!plan.right_vector) plan.result.push_back(plan.n);
    // Operands with an empty dimension can be small while their product is
    // not; its cells (objects or doubles) take 8 bytes each.
    if (!fits_numpy(plan.result, 8)) {
        why = kTooBig;
        return std::nullopt;
    }
    return plan;
}

std::vector<std::int64_t> batch_offsets(const Shape &batch, const Shape &operand,
                                        const Strides &strides) {
    // `batch` must be at least as long as `operand`, as it is when it is their broadcast.
    const std::size_t lead = batch.size() - operand.size();
    // A repeated (size-1) dimension does not advance.
    Strides step(batch.size(), 0);
    for (std::size_t d = 0; d < operand.size(); ++d)
        if (operand[d] != 1) step[lead + d] = strides[d];
    std::vector<std::int64_t> offsets;
    offsets.reserve(static_cast<std::size_t>(element_count(batch)));
    for_each_position(batch, step, step, [&](std::int64_t off, std::int64_t) {
        offsets.push_back(off);
        return true;
    });
    return offsets;
}

std::optional<std::vector<std::int64_t>> axes_list(std::optional<std::int64_t> axis,
                                                   std::int64_t ndim) {
    std::vector<std::int64_t> out(static_cast<std::size_t>(ndim), -1);
    if (!axis) return out;
    // For example, axis -1 with ndim 3 sums axis 2 and yields [0, 1, -1].
    std::int64_t summed = *axis < 0 ? *axis + ndim : *axis;
    if (summed < 0 || summed >= ndim) return std::nullopt;
    std::int64_t next = 0;
    for (std::int64_t d = 0; d < ndim; ++d)
        if (d != summed) out[static_cast<std::size_t>(d)] = next++;
    return out;
}

bool fits_numpy(const Shape &shape, std::int64_t itemsize) {
    std::int64_t bytes = itemsize;
    for (auto extent : shape)
        if (extent != 0 && __builtin_mul_overflow(bytes, extent, &bytes)) return false;
    return true;
}

std::int64_t element_count(const Shape &shape) {
    std::int64_t count = 1;
    // Has no overflow check; the product is bounded only for shapes that fits_numpy accepts.
    for (auto extent : shape) count *= extent;
    return count;
}

}  // namespace toolbox
