#include "object_buffer.h"
#include "toolbox.h"

namespace py = pybind11;

namespace toolbox {

namespace {

// A buffer that cannot be read means "no match"; only a lack of memory is
// worth reporting.
bool acquired_or_cleared(ObjectBuffer &buffer, py::handle obj) {
    if (buffer.acquire(obj.ptr(), false)) return true;
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

bool all_refs_match(py::handle a, py::handle b) {
    ObjectBuffer left, right;
    if (!acquired_or_cleared(left, a) || !acquired_or_cleared(right, b)) return false;
    if (left.shape() != right.shape()) return false;
    // Identity only: nothing here may run Python code.
    return for_each_position(left.shape(), left.strides(), right.strides(),
                             [&](std::int64_t off_a, std::int64_t off_b) {
                                 return left.peek(off_a) == right.peek(off_b);
                             });
}

}  // namespace

void register_refs(py::module_ &m) {
    def_guarded(m, "_all_refs_match", &all_refs_match, py::arg("a"), py::arg("b"),
                "True when two object arrays have one shape and hold, position by "
                "position, the very same objects.");
}

}  // namespace toolbox
