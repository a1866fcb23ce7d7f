/*
 * Implements item assignment and cell selection for the expression arrays. setitem runs the rule
 * table and falls back to a numeric conversion. select_cells indexes an object array of cells.
 */
#include "item_assign.h"

#include "arrays/array_views.h"
#include "runtime/lazy_modules.h"
#include "runtime/raise_errors.h"

namespace arrayexpr::item_assign {

namespace {

py::object numbers_of(py::handle value, const char *class_name) {
    py::handle np = tnx::numpy();
    try {
        return np.attr("asarray")(value, py::arg("dtype") = np.attr("float64"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()));
        tnx::raise_in_context(e, [&] {
            tnx::raise(PyExc_ValueError, "Cannot assign %S to %s", type, class_name);
        });
    }
}

}  // namespace

py::object setitem(std::span<const Rule> rules, Assign numbers, const char *class_name,
                   py::handle self, py::handle obj, py::handle value) {
    tnx::numpy();
    // The conversion runs before any rule or the fallback, so every assigner sees self in its full
    // form.
    tnx::call_method(self, TNX_NAME("_convert_to_full"));
    if (const auto match = operand::first_match(rules, value); match.rule)
        match.rule->assign(self, obj, match.operand);
    else
        numbers(self, obj, numbers_of(value, class_name));
    return py::none();
}

py::object select_cells(py::handle cells, py::handle obj) {
    // PyObject_GetItem returns a new reference; own takes it over, so the result is released with
    // `selected`.
    py::object selected = tnx::own(PyObject_GetItem(cells.ptr(), obj.ptr()));
    // One-element indexes yield a bare cell rather than an array.
    if (!operand::is(operand::Kind::NdArray, selected)) selected = tnx::wrap_0d(selected.ptr());
    return selected;
}

}  // namespace arrayexpr::item_assign
