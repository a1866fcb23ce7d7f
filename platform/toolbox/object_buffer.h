// Read and write access to object arrays (buffer format "O") of any
// strides, without NumPy's C API.
#ifndef TNX_TOOLBOX_OBJECT_BUFFER_H
#define TNX_TOOLBOX_OBJECT_BUFFER_H

#include <pybind11/pybind11.h>

#include "shape_rules.h"

namespace toolbox {

class ObjectBuffer {
public:
    ObjectBuffer() = default;
    ~ObjectBuffer();
    ObjectBuffer(const ObjectBuffer &) = delete;
    ObjectBuffer &operator=(const ObjectBuffer &) = delete;

    // False with a Python exception set when `obj` exports no buffer of
    // object pointers (or no writable one when `writable`).
    bool acquire(PyObject *obj, bool writable);

    const Shape &shape() const { return shape_; }
    const Strides &strides() const { return strides_; }
    bool c_contiguous() const;

    // The object at a byte offset from the first element; an empty (NULL)
    // slot reads as None. peek lends the reference, get takes one.
    PyObject *peek(std::int64_t offset) const;
    pybind11::object get(std::int64_t offset) const {
        return pybind11::reinterpret_borrow<pybind11::object>(peek(offset));
    }
    // Puts `value` into the slot, releasing what was there.
    void put(std::int64_t offset, pybind11::object value);

private:
    Py_buffer view_{};
    bool held_ = false;
    Shape shape_;
    Strides strides_;
};

// A new NumPy object array of the given shape (filled with None).
pybind11::object new_object_array(const Shape &shape);

}  // namespace toolbox

#endif  // TNX_TOOLBOX_OBJECT_BUFFER_H
