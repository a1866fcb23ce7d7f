// MLinExpr: the text form, cell upkeep (normalize, flatten, clear), and the
// values, constants and single element of an expression.
//
// A compact expression is evaluated with one read of its variables' values
// and one sparse product; only the full form asks its cells one by one.
#include "arrayexpr/cell_arrays.h"
#include "arrayexpr/class_bodies.h"
#include "arrays/array_views.h"
#include "arrays/sparse_ops.h"
#include "cells/nucleus_cells.h"
#include "runtime/lazy_modules.h"
#include "mlinexpr.h"

namespace arrayexpr::mlinexpr {

using tnx::call_method;
using tnx::get_attr;
using tnx::own;

namespace {

void check_linexpr(PyObject *cell) { tnx::linexpr_cell(cell, linexpr_type()); }

void for_each_cell(py::handle self, PyObject *name) {
    cells::for_each_cell(learr_of(self), name, check_linexpr);
}

}  // namespace

// ---- text form ----------------------------------------------------------------------

py::object repr(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    const auto [target, tag] =
        cells::printed_form(self, is_compact(self), TNX_NAME("_matmulparts"));
    return cells::text_form("MLinExpr", get_attr(target, TNX_NAME("shape")), tag,
                            learr_of(target));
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
    tnx::ObjectArrayView cells(learr.ptr());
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
    if (!is_compact(self)) return cells::cell_numbers(learr_of(self), TNX_NAME("getValue"));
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
    return cells::cell_numbers(learr_of(self), TNX_NAME("getConstant"));
}

py::object item(PyObject *const *args) {
    py::handle self = args[0];
    if (is_compact(self))
        return call_method(call_method(self, TNX_NAME("_to_full")), TNX_NAME("item"));
    py::object cell = call_method(learr_of(self), TNX_NAME("item"));
    return call_method(cell, TNX_NAME("copy"));
}

}  // namespace arrayexpr::mlinexpr
