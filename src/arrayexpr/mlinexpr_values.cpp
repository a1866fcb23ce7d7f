// MLinExpr: the text form, cell upkeep (normalize, flatten, clear), and the
// values, constants and single element of an expression.
//
// A compact expression is evaluated with one read of its variables' values
// and one sparse product; only the full form asks its cells one by one.
#include "array_views.h"
#include "class_bodies.h"
#include "lazy_modules.h"
#include "mlinexpr.h"
#include "nucleus_cells.h"
#include "sparse_ops.h"

namespace arrayexpr::mlinexpr {

using tnx::call_method;
using tnx::get_attr;
using tnx::ObjectArrayView;
using tnx::own;

namespace {

// Calls the method `name` of every cell of the full form, each checked to be
// a LinExpr first. Cells handled before a failure stay changed.
void for_each_cell(py::handle self, PyObject *name) {
    py::object learr = learr_of(self);
    ObjectArrayView cells(learr.ptr());
    PyTypeObject *type = linexpr_type();
    for (PyObject *borrowed : cells) {
        py::object cell = tnx::hold(borrowed);
        tnx::linexpr_cell(cell.ptr(), type);
        call_method(cell, name);
    }
}

// A new float64 array of the full form's shape holding float(cell.name())
// for every cell.
py::object cell_numbers(py::handle self, PyObject *name) {
    py::object learr = learr_of(self);
    ObjectArrayView cells(learr.ptr());
    py::object out = tnx::new_typed_array(cells.shape(), tnx::ItemKind::Float64);
    tnx::TypedArrayView<double> numbers(out.ptr(), true);
    const std::span<double> slots = numbers.span();
    for (auto cell = cells.begin(); cell != cells.end(); ++cell) {
        py::object result = call_method(tnx::hold(*cell), name);
        const double value = PyFloat_AsDouble(result.ptr());
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        slots[cell.position()] = value;
    }
    return out;
}

}  // namespace

// ---- text form ----------------------------------------------------------------------

namespace {

PyObject *format_cell(PyObject *const *args) {
    return PyUnicode_FromFormat(" %S", args[0]);
}

// NumPy's text of an object array with each cell printed as " " + str(cell).
py::object cells_text(py::handle learr) {
    py::handle np = tnx::numpy();
    static const tnx::FuncDef kFormatter{"<lambda>", "o", format_cell, nullptr};
    py::object formatter =
        own(tnx::make_function(kFormatter, kModuleName, "MLinExpr.__repr__.<locals>"));
    py::dict formatters;
    formatters["object"] = formatter;
    py::object options = np.attr("printoptions")(py::arg("formatter") = formatters);
    call_method(options, TNX_NAME("__enter__"));
    py::object text;
    try {
        text = own(PyObject_Repr(learr.ptr()));
    } catch (py::error_already_set &) {
        call_method(options, TNX_NAME("__exit__"), py::none(), py::none(), py::none());
        throw;
    }
    call_method(options, TNX_NAME("__exit__"), py::none(), py::none(), py::none());
    return text;
}

}  // namespace

py::object repr(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    py::object target = tnx::hold(self.ptr());
    const char *marker = "";
    if (is_compact(self)) {
        const Py_ssize_t parts = part_count(self);
        marker = parts == 0 ? " " : parts == 1 ? "  " : "   ";
        target = call_method(self, TNX_NAME("_to_full"));
    }
    py::object text = cells_text(learr_of(target));
    // NumPy's text ends in ", dtype=object)"; the last comma starts that part.
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    const Py_ssize_t cut = PyUnicode_FindChar(text.ptr(), ',', 0, length, -1);
    if (cut == -2) throw py::error_already_set();
    py::object kept = own(PyUnicode_Substring(text.ptr(), 0, cut < 0 ? length - 1 : cut));
    py::object shape = get_attr(target, TNX_NAME("shape"));
    return own(PyUnicode_FromFormat("<MLinExpr %S%s>\n%U)", shape.ptr(), marker, kept.ptr()));
}

// ---- cell upkeep ----------------------------------------------------------------------

py::object clear(PyObject *const *args) {
    py::handle self = args[0];
    return call_method(self, is_compact(self) ? TNX_NAME("_clear_compact")
                                              : TNX_NAME("_clear_full"));
}

py::object clear_compact(PyObject *const *args) {
    py::handle self = args[0];
    tnx::set_attr(self, TNX_NAME("_matmulparts"), py::list());
    call_method(const_of(self), TNX_NAME("fill"), py::float_(0.0));
    return py::none();
}

py::object clear_full(PyObject *const *args) {
    for_each_cell(args[0], TNX_NAME("clear"));
    return py::none();
}

bool is_flat(PyObject *cell, PyTypeObject *type) {
    const TnxLinExprObject *e = tnx::linexpr_cell(cell, type);
    // A plain LinExpr (no cont_ref) holds its whole expression in its lists
    // already: its _flatten() would change nothing.
    return Py_IS_TYPE(cell, type) && (!e->cont_ref || e->cont_ref == Py_None);
}

py::object flatten(PyObject *const *args) {
    py::handle self = args[0];
    if (is_compact(self)) return py::none();
    py::object learr = learr_of(self);
    ObjectArrayView cells(learr.ptr());
    PyTypeObject *type = linexpr_type();
    for (PyObject *cell : cells)
        if (!is_flat(cell, type)) call_method(tnx::hold(cell), TNX_NAME("_flatten"));
    return py::none();
}

py::object normalize(PyObject *const *args) {
    if (!is_compact(args[0])) for_each_cell(args[0], TNX_NAME("_normalize"));
    return py::none();
}

// ---- values and constants -------------------------------------------------------------

py::object get_value(PyObject *const *args) {
    py::handle self = args[0];
    if (!is_compact(self)) return cell_numbers(self, TNX_NAME("getValue"));
    py::object value = call_method(const_of(self), TNX_NAME("copy"));
    auto part = merged_part(self);
    if (!part) return value;  // no solution value is read
    py::object solution = get_attr((*part)[1], TNX_NAME("X"));
    py::object products = tnx::csr_matvec((*part)[0], solution);
    py::object rows = products.attr("reshape")(get_attr(value, TNX_NAME("shape")));
    return own(PyNumber_InPlaceAdd(value.ptr(), rows.ptr()));
}

py::object get_constant(PyObject *const *args) {
    py::handle self = args[0];
    if (is_compact(self)) return call_method(const_of(self), TNX_NAME("copy"));
    return cell_numbers(self, TNX_NAME("getConstant"));
}

py::object item(PyObject *const *args) {
    py::handle self = args[0];
    if (is_compact(self))
        return call_method(call_method(self, TNX_NAME("_to_full")), TNX_NAME("item"));
    py::object cell = call_method(learr_of(self), TNX_NAME("item"));
    return call_method(cell, TNX_NAME("copy"));
}

}  // namespace arrayexpr::mlinexpr
