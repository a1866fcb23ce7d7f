/*
 * Holds one Py_buffer of an object array from acquire until destruction, and keeps its shape and
 * byte strides as int64 vectors. peek, get and put then read or write the PyObject pointer at a
 * byte offset, which the caller works out from those strides. acquire must succeed before any
 * other access.
 */
#include "object_buffer.h"

#include <cstring>

namespace py = pybind11;

namespace toolbox {

namespace {

bool is_object_format(const char *format) {
    if (!format) return false;
    // '@' means native order and alignment, the default, so both "O" and "@O" name object
    // pointers.
    if (*format == '@') ++format;
    return std::strcmp(format, "O") == 0;
}

}  // namespace

ObjectBuffer::~ObjectBuffer() {
    if (held_) PyBuffer_Release(&view_);
}

bool ObjectBuffer::acquire(PyObject *obj, bool writable) {
    const int flags = writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO;
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
    // Set before the format check, so a buffer that is refused is still released by the
    // destructor.
    held_ = true;
    if (!is_object_format(view_.format) ||
        view_.itemsize != static_cast<Py_ssize_t>(sizeof(PyObject *))) {
        PyErr_Format(PyExc_TypeError, "expected an array of objects, got format '%s'",
                     view_.format ? view_.format : "B");
        return false;
    }
    shape_.assign(view_.shape, view_.shape + view_.ndim);
    if (view_.strides) {
        strides_.assign(view_.strides, view_.strides + view_.ndim);
    } else {
        // Contiguous exporters may leave the strides out.
        strides_.assign(static_cast<std::size_t>(view_.ndim), 0);
        // Fills C-order strides from the last dimension backwards. For example, shape (2, 3) with
        // 8-byte items gives (24, 8).
        std::int64_t step = view_.itemsize;
        for (int d = view_.ndim - 1; d >= 0; --d) {
            strides_[d] = step;
            step *= shape_[d];
        }
    }
    return true;
}

bool ObjectBuffer::c_contiguous() const {
    return held_ && PyBuffer_IsContiguous(&view_, 'C');
}

PyObject *ObjectBuffer::peek(std::int64_t offset) const {
    PyObject *item;
    // memcpy reads the pointer without assuming that the byte offset is aligned.
    std::memcpy(&item, static_cast<const char *>(view_.buf) + offset, sizeof item);
    return item ? item : Py_None;
}

void ObjectBuffer::put(std::int64_t offset, py::object value) {
    char *slot = static_cast<char *>(view_.buf) + offset;
    PyObject *old;
    std::memcpy(&old, slot, sizeof old);
    // The slot now owns the reference released from `value`.
    PyObject *fresh = value.release().ptr();
    std::memcpy(slot, &fresh, sizeof fresh);
    // Last, because releasing the old object may run arbitrary code.
    Py_XDECREF(old);
}

py::object new_object_array(const Shape &shape) {
    py::module_ np = py::module_::import("numpy");
    py::tuple dims(shape.size());
    for (std::size_t d = 0; d < shape.size(); ++d) dims[d] = py::int_(shape[d]);
    // numpy.empty with the object dtype fills every cell with None.
    return np.attr("empty")(dims, py::arg("dtype") = np.attr("object_"));
}

}  // namespace toolbox
