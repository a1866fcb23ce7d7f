// Walks over N-d strided memory layouts in C order (last axis fastest).
//
// Pure C++: the layouts are base pointers, shapes and byte strides (which may
// be zero or negative), as the buffer protocol and broadcasting give them.
#ifndef TNX_STRIDED_WALK_H
#define TNX_STRIDED_WALK_H

#include <cstddef>
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tnx {

using Index = std::ptrdiff_t;

// Number of items of a shape (1 for the empty shape of a 0-d array).
inline Index shape_size(std::span<const Index> shape) {
    Index n = 1;
    for (Index d : shape) n *= d;
    return n;
}

// The broadcast shape of two shapes under NumPy's rule (axes matched from the
// right, a length of 1 stretched), or nullopt when they do not broadcast.
inline std::optional<std::vector<Index>> broadcast_shape(std::span<const Index> a,
                                                         std::span<const Index> b) {
    const size_t n = std::max(a.size(), b.size());
    std::vector<Index> out(n);
    for (size_t i = 0; i < n; ++i) {
        const Index da = i < a.size() ? a[a.size() - 1 - i] : 1;
        const Index db = i < b.size() ? b[b.size() - 1 - i] : 1;
        if (da != db && da != 1 && db != 1) return std::nullopt;
        out[n - 1 - i] = da == 1 ? db : da;
    }
    return out;
}

// A shape as Python prints the tuple, "(2, 3)" or "(3,)"; NumPy's broadcast
// messages join the lengths with "," alone.
inline std::string shape_text(std::span<const Index> shape, const char *sep = ", ") {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += sep;
        text += std::to_string(shape[i]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

// Strides in bytes of a C-contiguous layout.
inline std::vector<Index> c_strides(std::span<const Index> shape, Index itemsize) {
    std::vector<Index> strides(shape.size());
    Index step = itemsize;
    for (size_t i = shape.size(); i-- > 0;) {
        strides[i] = step;
        step *= shape[i];
    }
    return strides;
}

// Byte offset of the item at C-order position `flat` (0 <= flat < size).
inline Index strided_offset(std::span<const Index> shape, std::span<const Index> strides,
                            Index flat) {
    Index offset = 0;
    for (size_t i = shape.size(); i-- > 0;) {
        offset += (flat % shape[i]) * strides[i];
        flat /= shape[i];
    }
    return offset;
}

// Calls visit(ptrs) once per position of `shape`, in C order, with one
// pointer per operand; every operand has its own base and strides over the
// same shape. Visits nothing when the shape holds a zero.
template <size_t N, typename F>
void walk_c_order(std::span<const Index> shape, std::array<char *, N> base,
                  const std::array<std::span<const Index>, N> &strides, F &&visit) {
    const size_t ndim = shape.size();
    for (Index d : shape)
        if (d == 0) return;
    if (ndim == 0) {
        visit(base);
        return;
    }
    std::vector<Index> counter(ndim, 0);
    std::array<char *, N> ptr = base;
    const Index inner = shape[ndim - 1];
    for (;;) {
        std::array<char *, N> p = ptr;
        for (Index i = 0; i < inner; ++i) {
            visit(p);
            for (size_t k = 0; k < N; ++k) p[k] += strides[k][ndim - 1];
        }
        // Carry into the outer axes.
        size_t axis = ndim - 1;
        for (;;) {
            if (axis == 0) return;
            --axis;
            if (++counter[axis] < shape[axis]) {
                for (size_t k = 0; k < N; ++k) ptr[k] += strides[k][axis];
                break;
            }
            for (size_t k = 0; k < N; ++k) ptr[k] -= strides[k][axis] * (shape[axis] - 1);
            counter[axis] = 0;
        }
    }
}

// A position in one strided layout that steps through it in C order; the
// iterator form of walk_c_order for a single operand.
class StridedCursor {
public:
    StridedCursor(char *base, std::span<const Index> shape, std::span<const Index> strides)
        : ptr_(base), shape_(shape), strides_(strides), counter_(shape.size(), 0) {}

    char *get() const { return ptr_; }

    void advance() {
        for (size_t axis = shape_.size(); axis-- > 0;) {
            ptr_ += strides_[axis];
            if (++counter_[axis] < shape_[axis]) return;
            ptr_ -= strides_[axis] * shape_[axis];
            counter_[axis] = 0;
        }
    }

private:
    char *ptr_;
    std::span<const Index> shape_;
    std::span<const Index> strides_;
    std::vector<Index> counter_;
};

}  // namespace tnx

#endif  // TNX_STRIDED_WALK_H
