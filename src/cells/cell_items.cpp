/*
 * Builds LinExpr cells item by item. LinearTerms decides whether a LinExpr item can be read
 * directly and copies its terms, scaled through the shared float cache when a factor is set.
 * var_products pairs Var items with float64 numbers by broadcasting, and each cell is the single
 * term number * var.
 */
#include "cell_items.h"

#include <cstring>

namespace py = pybind11;

namespace tnx {

bool LinearTerms::check(PyObject *item) const {
    const TnxLinExprObject *e = as_linexpr(item, type_);
    if (!e || !is_plain(e->cont_ref) || !e->coeffs || !e->vars || !PyList_Check(e->coeffs) ||
        !PyList_Check(e->vars) || PyList_GET_SIZE(e->coeffs) != PyList_GET_SIZE(e->vars))
        return false;
    // A scaled copy of a cell of a subtype is made by its own _mul.
    if (factor_ && !Py_IS_TYPE(item, type_)) return false;
    // With a factor, every coefficient must be an exact float, because write reads it with
    // PyFloat_AS_DOUBLE.
    return !factor_ || all_exact_floats(e->coeffs);
}

void LinearTerms::write(PyObject *item, PyObject *coeffs, PyObject *vars, Py_ssize_t at) const {
    const auto *e = reinterpret_cast<const TnxLinExprObject *>(item);
    const Py_ssize_t n = PyList_GET_SIZE(e->coeffs);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *c = PyList_GET_ITEM(e->coeffs, k);
        PyList_SET_ITEM(coeffs, at + k,
                        Py_NewRef(factor_ ? floats_.get(*factor_ * PyFloat_AS_DOUBLE(c)) : c));
        PyList_SET_ITEM(vars, at + k, Py_NewRef(PyList_GET_ITEM(e->vars, k)));
    }
}

std::optional<py::object> var_products(PyTypeObject *type, PyTypeObject *var_type,
                                       const ObjectArrayView &vars,
                                       const TypedArrayView<double> &numbers) {
    const std::vector<Index> shape = broadcast_shape_or_throw(vars.shape(), numbers.shape());
    py::object out = new_object_array(shape);
    ObjectArrayView dest(out.ptr(), true);
    const std::span<PyObject *> cells = dest.span();
    FloatCache floats;
    GcPause pause;
    // Only the exact Var type is checked here, before any cell is built; the coefficient 1.0 plays
    // no part in the check.
    if (!all_items(vars, VarTerms(var_type, 1.0, 0.0, floats))) return std::nullopt;
    size_t flat = 0;
    broadcast_walk(vars, numbers, [&](char *pv, char *pn) {
        double value;
        // memcpy reads the double without assuming that the strided pointer is aligned.
        std::memcpy(&value, pn, sizeof value);
        const VarTerms term(Py_TYPE(ObjectArrayView::cell(pv)), value, 0.0, floats);
        py::object cell =
            detail::cell_of(type, detail::Item<VarTerms>{term, ObjectArrayView::cell(pv)});
        ObjectArrayView::replace(cells[flat++], cell.ptr());
    });
    return out;
}

}  // namespace tnx
