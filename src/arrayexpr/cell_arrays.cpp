/*
 * Implements the helpers for object arrays of expression cells, going through the tnx attribute,
 * call and array-view helpers and NumPy. for_each_cell and cell_numbers walk an array in C order
 * through ObjectArrayView and call one named method on each cell. text_form prints NumPy's repr
 * under a temporary printoptions context whose native formatter prints each cell as " " plus its
 * str, then cuts off the dtype tail.
 */
#include "cell_arrays.h"

#include <string>

#include "runtime/lazy_modules.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "class_bodies.h"

namespace arrayexpr::cells {

using tnx::call_method;
using tnx::ObjectArrayView;
using tnx::own;

bool keeps_compact(py::handle cls_or_self) {
    // The switch is compared with 1, not tested for truth.
    return tnx::equals(tnx::get_attr(cls_or_self, TNX_NAME("_keep_compact")), 1);
}

bool is_compact(py::handle self) {
    return tnx::truth(tnx::get_attr(self, TNX_NAME("_is_compact")));
}

py::object normalized_shape(py::handle shape) {
    return tnx::call(TNX_GLOBAL("_broadcast_shapes"), shape);
}

py::object empty_objects(py::handle shape) {
    py::handle np = tnx::numpy();
    return np.attr("empty")(shape, py::arg("dtype") = "object");
}

void for_each_cell(py::handle array, PyObject *name, CellCheck check) {
    ObjectArrayView cells(array.ptr());
    for (PyObject *borrowed : cells) {
        // The view lends borrowed pointers; holding the cell keeps it alive while its method runs
        // Python code.
        py::object cell = tnx::hold(borrowed);
        if (check) check(cell.ptr());
        call_method(cell, name);
    }
}

py::object cell_numbers(py::handle array, PyObject *name) {
    ObjectArrayView cells(array.ptr());
    py::object out = tnx::new_typed_array(cells.shape(), tnx::ItemKind::Float64);
    tnx::TypedArrayView<double> numbers(out.ptr(), true);
    const std::span<double> slots = numbers.span();
    for (auto cell = cells.begin(); cell != cells.end(); ++cell) {
        py::object result = call_method(tnx::hold(*cell), name);
        const double value = PyFloat_AsDouble(result.ptr());
        // -1.0 is also a valid result, so only a set error means failure.
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        // position() is the cell's C-order index, which is also its slot in the new array of the
        // same shape.
        slots[cell.position()] = value;
    }
    return out;
}

Printed printed_form(py::handle self, bool compact, PyObject *parts) {
    // A full expression is printed from itself, with an empty tag.
    if (!compact) return {tnx::hold(self.ptr()), ""};
    const char *tag = form_tag(tnx::length(tnx::get_attr(self, parts)));
    return {call_method(self, TNX_NAME("_to_full")), tag};
}

namespace {

PyObject *format_cell(PyObject *const *args) {
    return PyUnicode_FromFormat(" %S", args[0]);
}

}  // namespace

py::object text_form(const char *name, py::handle shape, const char *tag, py::handle cells) {
    py::handle np = tnx::numpy();
    static const tnx::FuncDef kFormatter{"<lambda>", "o", format_cell, nullptr};
    const std::string qualname = std::string(name) + ".__repr__.<locals>";
    py::object formatter = own(tnx::make_function(kFormatter, kModuleName, qualname.c_str()));
    py::dict formatters;
    formatters["object"] = formatter;
    py::object options = np.attr("printoptions")(py::arg("formatter") = formatters);
    call_method(options, TNX_NAME("__enter__"));
    py::object text;
    try {
        text = own(PyObject_Repr(cells.ptr()));
    } catch (py::error_already_set &) {
        // The context is left on the failing path too, so NumPy's print options are always
        // restored.
        call_method(options, TNX_NAME("__exit__"), py::none(), py::none(), py::none());
        throw;
    }
    call_method(options, TNX_NAME("__exit__"), py::none(), py::none(), py::none());
    // NumPy's text ends in ", dtype=object)"; the last comma starts that part.
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    const Py_ssize_t cut = PyUnicode_FindChar(text.ptr(), ',', 0, length, -1);
    // -2 means the search raised; -1 means no comma.
    if (cut == -2) throw py::error_already_set();
    // For "array([ a,  b], dtype=object)" the cut at the last comma keeps "array([ a,  b]", and
    // the format restores ")". With no comma, only the final ")" is dropped.
    py::object kept = own(PyUnicode_Substring(text.ptr(), 0, cut < 0 ? length - 1 : cut));
    return own(PyUnicode_FromFormat("<%s %S%s>\n%U)", name, shape.ptr(), tag, kept.ptr()));
}

}  // namespace arrayexpr::cells
