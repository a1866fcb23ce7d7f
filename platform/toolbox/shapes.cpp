/*
 * Python-facing helpers that turn ints, tuples and lists into Shape values and call the pure rules
 * (broadcast, plan_matmul, axes_list). They then turn the results back into tuples or lists.
 * register_shapes exposes them through def_guarded. Every extent passes through dimension, so a
 * negative extent fails with ValueError before any rule runs.
 */
#include "shape_rules.h"
#include "toolbox.h"

namespace py = pybind11;

namespace toolbox {

namespace {

std::int64_t dimension(py::handle value) {
    // An int beyond Py_ssize_t raises ValueError rather than being clipped. -1 is ambiguous, so
    // PyErr_Occurred tells a real error from an actual -1, which the next line rejects.
    Py_ssize_t extent = PyNumber_AsSsize_t(value.ptr(), PyExc_ValueError);
    if (extent == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (extent < 0) throw py::value_error("negative dimensions are not allowed");
    return extent;
}

// An int n stands for (n,); otherwise a tuple or list of ints.
Shape shape_from_python(py::handle obj) {
    // Tuples, lists and their subclasses are iterated. Any other object must support __index__, so
    // a NumPy integer becomes (n,) while other sequences raise TypeError.
    if (PyTuple_Check(obj.ptr()) || PyList_Check(obj.ptr())) {
        Shape shape;
        for (py::handle item : py::reinterpret_borrow<py::sequence>(obj))
            shape.push_back(dimension(item));
        return shape;
    }
    if (PyIndex_Check(obj.ptr())) return {dimension(obj)};
    throw py::type_error(std::string("a shape must be an int or a tuple of ints, got ") +
                         Py_TYPE(obj.ptr())->tp_name);
}

py::tuple shape_to_python(const Shape &shape) {
    py::tuple out(shape.size());
    for (std::size_t d = 0; d < shape.size(); ++d) out[d] = py::int_(shape[d]);
    return out;
}

py::tuple broadcast_shapes(const py::args &shapes) {
    // A single shape is only normalised; for example, 3 becomes (3,).
    if (shapes.size() == 1) return shape_to_python(shape_from_python(shapes[0]));
    if (shapes.size() != 2)
        throw py::type_error("_broadcast_shapes() takes one or two shapes (" +
                             std::to_string(shapes.size()) + " given)");
    const Shape a = shape_from_python(shapes[0]);
    const Shape b = shape_from_python(shapes[1]);
    auto out = broadcast(a, b);
    if (!out)
        throw py::value_error("shapes " + format_shape(a) + " and " + format_shape(b) +
                              " are not broadcastable");
    return shape_to_python(*out);
}

py::object matmul_shape(py::handle shape_left, py::handle shape_right, py::handle do_raise) {
    std::string why;
    auto plan = plan_matmul(shape_from_python(shape_left), shape_from_python(shape_right), why);
    if (plan) return shape_to_python(plan->result);
    // do_raise follows Python truthiness; -1 signals that the truth test itself raised.
    const int raise = PyObject_IsTrue(do_raise.ptr());
    if (raise < 0) throw py::error_already_set();
    if (raise) throw py::value_error(why);
    return py::none();
}

py::list axis_to_axeslist(py::handle axis, py::handle ndim) {
    const std::int64_t dims = dimension(ndim);
    std::optional<std::int64_t> summed;
    if (!axis.is_none()) {
        // bool is an int subclass but is refused, so axis=True raises TypeError instead of meaning
        // axis 1.
        if (PyBool_Check(axis.ptr()) || !PyIndex_Check(axis.ptr()))
            throw py::type_error(std::string("axis must be None or an int, got ") +
                                 Py_TYPE(axis.ptr())->tp_name);
        // A huge axis is just out of range.
        Py_ssize_t value = PyNumber_AsSsize_t(axis.ptr(), nullptr);
        // Overflow was clipped, not raised, so an error here comes from __index__ itself.
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        summed = value;
    }
    auto axes = axes_list(summed, dims);
    if (!axes)
        throw py::index_error("axis " + std::string(py::str(axis)) +
                              " is out of bounds for array of dimension " +
                              std::to_string(dims));
    py::list out(axes->size());
    for (std::size_t d = 0; d < axes->size(); ++d) out[d] = py::int_((*axes)[d]);
    return out;
}

}  // namespace

void register_shapes(py::module_ &m) {
    // Takes any number of positional shapes; broadcast_shapes itself rejects any count other than
    // one or two.
    def_guarded(m, "_broadcast_shapes", &broadcast_shapes,
                "_broadcast_shapes(*shapes)\n\n"
                "One shape (an int or a tuple of ints) as a tuple; two shapes: "
                "their broadcast shape.");
    def_guarded(m, "_matmul_shape", &matmul_shape, py::arg("shape_left"), py::arg("shape_right"),
                py::arg("do_raise") = true,
                "Shape of the matrix product of operands of two shapes; None (or "
                "ValueError when do_raise) when they cannot be multiplied.");
    def_guarded(m, "_axis_to_axeslist", &axis_to_axeslist, py::arg("axis"), py::arg("ndim"),
                "Per axis: -1 when `axis` sums it away (None: every axis), "
                "otherwise its number in the result.");
}

}  // namespace toolbox
