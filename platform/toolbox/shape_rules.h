// Shape arithmetic of the toolbox, free of Python objects.
#ifndef TNX_TOOLBOX_SHAPE_RULES_H
#define TNX_TOOLBOX_SHAPE_RULES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace toolbox {

using Shape = std::vector<std::int64_t>;
// Byte strides, one per dimension.
using Strides = std::vector<std::int64_t>;

// "(2, 3)", "(4,)", "()".
std::string format_shape(const Shape &shape);

// NumPy's broadcast shape of two shapes; nullopt when they do not broadcast.
std::optional<Shape> broadcast(const Shape &a, const Shape &b);

// How a matrix product of operands of two shapes is laid out. A 1-d left
// operand acts as one row (m == 1), a 1-d right one as one column
// (n == 1); these dimensions are absent from `result`.
struct MatmulPlan {
    Shape batch;        // broadcast leading dimensions
    Shape left_batch;   // the operands' own leading dimensions
    Shape right_batch;
    std::int64_t m = 1, k = 0, n = 1;
    bool left_vector = false, right_vector = false;
    Shape result;
};

// NumPy's matmul rule; nullopt with `why` filled for operands that cannot
// be multiplied (including 0-d ones) and for a product too big for NumPy to
// make (see fits_numpy).
std::optional<MatmulPlan> plan_matmul(const Shape &left, const Shape &right,
                                      std::string &why);

// For each position of `batch` in C order, the byte offset of the matching
// block of an operand whose leading dimensions are `operand` (aligned to the
// right of `batch`, size-1 dimensions repeated) with byte strides `strides`.
std::vector<std::int64_t> batch_offsets(const Shape &batch, const Shape &operand,
                                        const Strides &strides);

// One entry per axis of an ndim-dimensional array: -1 for a summed axis,
// otherwise the axis' number in the result. No axis sums everything; a
// negative axis counts from the end. nullopt for an axis out of range.
std::optional<std::vector<std::int64_t>> axes_list(std::optional<std::int64_t> axis,
                                                   std::int64_t ndim);

std::int64_t element_count(const Shape &shape);

// NumPy's own refusal of an array whose byte size exceeds its index range.
inline constexpr const char *kTooBig =
    "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible "
    "size.";

// Whether NumPy can make an array of this shape with items of `itemsize`
// bytes: the item size times the non-zero extents (NumPy skips zeros too)
// stays within its index range. element_count of such a shape cannot
// overflow.
bool fits_numpy(const Shape &shape, std::int64_t itemsize);

// Calls fn(offset_a, offset_b) for every position of `shape` in C order
// until fn returns false; tells whether every position was visited.
template <typename F>
bool for_each_position(const Shape &shape, const Strides &strides_a,
                       const Strides &strides_b, F &&fn) {
    const std::size_t ndim = shape.size();
    for (auto extent : shape)
        if (extent == 0) return true;
    std::vector<std::int64_t> index(ndim, 0);
    std::int64_t off_a = 0, off_b = 0;
    for (;;) {
        if (!fn(off_a, off_b)) return false;
        std::size_t d = ndim;
        for (;;) {
            if (d == 0) return true;
            --d;
            if (++index[d] < shape[d]) {
                off_a += strides_a[d];
                off_b += strides_b[d];
                break;
            }
            off_a -= strides_a[d] * (shape[d] - 1);
            off_b -= strides_b[d] * (shape[d] - 1);
            index[d] = 0;
        }
    }
}

}  // namespace toolbox

#endif  // TNX_TOOLBOX_SHAPE_RULES_H
