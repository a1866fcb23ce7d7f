#include "matmul_plan.h"

namespace tnx {
namespace {

// For each position of `batch` in C order, the C-order number of the block
// of an operand whose stacked dimensions are `own` (aligned to the right of
// `batch`, length-1 dimensions repeated), times `block_size`.
std::vector<Index> block_starts(std::span<const Index> batch, std::span<const Index> own,
                                Index block_size) {
    const size_t nd = batch.size(), skip = nd - own.size();
    // Steps of the operand's own block numbers along each stacked dimension.
    std::vector<Index> step(nd, 0);
    Index stride = block_size;
    for (size_t d = own.size(); d-- > 0;) {
        step[skip + d] = own[d] == 1 ? 0 : stride;
        stride *= own[d];
    }
    std::vector<Index> starts;
    const Index count = shape_size(batch);
    starts.reserve(static_cast<size_t>(count));
    std::vector<Index> counter(nd, 0);
    Index at = 0;
    for (Index s = 0; s < count; ++s) {
        starts.push_back(at);
        for (size_t d = nd; d-- > 0;) {
            at += step[d];
            if (++counter[d] < batch[d]) break;
            at -= step[d] * batch[d];
            counter[d] = 0;
        }
    }
    return starts;
}

}  // namespace

std::optional<MatmulPlan> plan_matmul(std::span<const Index> left, std::span<const Index> right) {
    if (left.empty() || right.empty()) return std::nullopt;
    MatmulPlan p;
    p.left.assign(left.begin(), left.end());
    p.right.assign(right.begin(), right.end());
    const bool left_vector = left.size() == 1, right_vector = right.size() == 1;
    p.k = left.back();
    if ((right_vector ? right[0] : right[right.size() - 2]) != p.k) return std::nullopt;
    if (!left_vector) p.m = left[left.size() - 2];
    if (!right_vector) p.n = right.back();
    const auto left_batch = left.first(left_vector ? 0 : left.size() - 2);
    const auto right_batch = right.first(right_vector ? 0 : right.size() - 2);
    auto batch = broadcast_shape(left_batch, right_batch);
    if (!batch) return std::nullopt;
    p.result = *batch;
    if (!left_vector) p.result.push_back(p.m);
    if (!right_vector) p.result.push_back(p.n);
    // An empty result has no blocks to read, whatever the operands hold.
    if (shape_size(*batch) == 0 || p.m == 0 || p.n == 0) return p;
    p.left_block = block_starts(*batch, left_batch, p.m * p.k);
    p.right_block = block_starts(*batch, right_batch, p.k * p.n);
    return p;
}

}  // namespace tnx
