// NumPy's broadcasting of two operands: the broadcast shape, the strides
// under which each operand is read in it, and an element-wise walk.
//
// Use: broadcast_shape_or_throw(a, b) for a + b; check_broadcast_into(t, o)
// before t += o writes anything; broadcast_walk / broadcast_build /
// broadcast_objects to visit or combine two arrays element by element.
#ifndef TNX_BROADCAST_H
#define TNX_BROADCAST_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <span>
#include <vector>

#include "kernels/strided_walk.h"
#include "array_views.h"

namespace tnx {

// Strides that read an operand of `shape`/`strides` as an array of the
// (broadcast) shape `out`: zero on prepended and stretched axes.
std::vector<Index> broadcast_strides(std::span<const Index> shape,
                                     std::span<const Index> strides,
                                     std::span<const Index> out);

// Throws NumPy's ValueError "operands could not be broadcast together with
// shapes (2,3) (4,) ".
[[noreturn]] void throw_broadcast_error(std::span<const Index> a, std::span<const Index> b);

// The broadcast shape of two shapes, or NumPy's ValueError.
std::vector<Index> broadcast_shape_or_throw(std::span<const Index> a, std::span<const Index> b);

// Checks that an operand can be added into a target in place: it must
// broadcast to the target's shape without enlarging it. Throws NumPy's
// ValueError, "non-broadcastable output operand with shape (3,) doesn't
// match the broadcast shape (2,3)" when the operand would enlarge the
// target, the ordinary broadcast error when the shapes do not broadcast.
void check_broadcast_into(std::span<const Index> target, std::span<const Index> operand);

// Calls visit(item_a, item_b) for every position of the broadcast shape of
// two buffers, in C order; returns that shape.
template <typename F>
std::vector<Index> broadcast_walk(const ArrayBuffer &a, const ArrayBuffer &b, F &&visit) {
    std::vector<Index> out = broadcast_shape_or_throw(a.shape(), b.shape());
    const std::vector<Index> sa = broadcast_strides(a.shape(), a.strides(), out);
    const std::vector<Index> sb = broadcast_strides(b.shape(), b.strides(), out);
    walk_c_order<2>(out, {a.data(), b.data()},
                    {std::span<const Index>(sa), std::span<const Index>(sb)},
                    [&](const std::array<char *, 2> &p) { visit(p[0], p[1]); });
    return out;
}

// A new object array of the broadcast shape of two buffers, holding
// fn(item_a, item_b) (pointers to the two items; a pybind11::object) for
// every position, in C order. `fn` may run Python code: the buffers stay
// exported while it runs, so neither array can be resized.
template <typename F>
pybind11::object broadcast_build(const ArrayBuffer &a, const ArrayBuffer &b, F &&fn) {
    std::vector<Index> out = broadcast_shape_or_throw(a.shape(), b.shape());
    pybind11::object result = new_object_array(out);
    ObjectArrayView dest(result.ptr(), true);
    Index flat = 0;
    broadcast_walk(a, b, [&](char *pa, char *pb) {
        pybind11::object value = fn(pa, pb);
        dest.set(flat++, value.ptr());
    });
    return result;
}

// The same for two object arrays: fn(cell_a, cell_b) receives cells it
// holds a reference to.
template <typename F>
pybind11::object broadcast_objects(const ObjectArrayView &a, const ObjectArrayView &b, F &&fn) {
    return broadcast_build(a, b, [&](char *pa, char *pb) {
        auto x = pybind11::reinterpret_borrow<pybind11::object>(ObjectArrayView::cell(pa));
        auto y = pybind11::reinterpret_borrow<pybind11::object>(ObjectArrayView::cell(pb));
        return fn(x, y);
    });
}

}  // namespace tnx

#endif  // TNX_BROADCAST_H
