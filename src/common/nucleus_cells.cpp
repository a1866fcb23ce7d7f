/*
 * Checks and edits LinExpr and QuadExpr objects, whose terms are stored as parallel Python lists:
 * coeffs with vars, or coeffs with vars1 and vars2. The accessors check that each field is a list
 * and that the lists agree in length. The append helpers keep the lists parallel even when an
 * append fails. Every failure is thrown as a pybind11 exception.
 */
#include "nucleus_cells.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tnx {
namespace {

[[noreturn]] void wrong_type(const char *expected, PyObject *obj) {
    throw py::type_error(std::string("expected ") + expected + ", got " + Py_TYPE(obj)->tp_name);
}

[[noreturn]] void uneven(const char *type_name) {
    throw py::value_error(std::string(type_name) + " term lists differ in length");
}

// Appends to each list, undoing the appends made so far when one fails, so
// the lists stay parallel.
void append_parallel(std::initializer_list<std::pair<PyObject *, PyObject *>> items) {
    std::vector<PyObject *> done;
    for (auto [list, item] : items) {
        if (PyList_Append(list, item) < 0) {
            py::error_already_set failure;  // takes the pending error out of the way
            // Each list that was already extended loses its last item; a failure during this undo
            // is cleared, so the original error is the one rethrown.
            for (PyObject *l : done)
                if (PyList_SetSlice(l, PyList_GET_SIZE(l) - 1, PyList_GET_SIZE(l), nullptr) < 0)
                    PyErr_Clear();
            throw failure;
        }
        done.push_back(list);
    }
}

}  // namespace

// Returns obj as a LinExpr when as_linexpr accepts it for type; otherwise throws TypeError naming
// obj's type.
TnxLinExprObject *linexpr_cell(PyObject *obj, PyTypeObject *type) {
    if (TnxLinExprObject *e = as_linexpr(obj, type)) return e;
    wrong_type("LinExpr", obj);
}

TnxQuadExprObject *quadexpr_cell(PyObject *obj, PyTypeObject *type) {
    if (TnxQuadExprObject *q = as_quadexpr(obj, type)) return q;
    wrong_type("QuadExpr", obj);
}

// A null field counts as not a list.
PyObject *list_field(PyObject *field, const char *name) {
    if (!field || !PyList_Check(field))
        throw py::type_error(std::string("expression field ") + name + " is not a list");
    return field;
}

Py_ssize_t linexpr_term_count(const TnxLinExprObject *e) {
    const Py_ssize_t n = PyList_GET_SIZE(list_field(e->coeffs, "coeffs"));
    if (PyList_GET_SIZE(list_field(e->vars, "vars")) != n) uneven("LinExpr");
    return n;
}

Py_ssize_t quadexpr_term_count(const TnxQuadExprObject *q) {
    const Py_ssize_t n = PyList_GET_SIZE(list_field(q->coeffs, "coeffs"));
    if (PyList_GET_SIZE(list_field(q->vars1, "vars1")) != n ||
        PyList_GET_SIZE(list_field(q->vars2, "vars2")) != n)
        uneven("QuadExpr");
    return n;
}

TnxLinExprObject *quad_linear_part(const TnxQuadExprObject *q, PyTypeObject *linexpr_type) {
    if (!q->linexpr) throw py::type_error("QuadExpr without a linear part");
    return linexpr_cell(q->linexpr, linexpr_type);
}

// The new reference is taken before the old one is released, so passing the list the field already
// holds does not free it.
void replace_list_field(PyObject *&field, py::handle list) {
    if (!PyList_Check(list.ptr())) throw py::type_error("expression fields take lists only");
    PyObject *old = field;
    field = Py_NewRef(list.ptr());
    Py_XDECREF(old);
}

void append_linear_term(TnxLinExprObject *e, double coeff, PyObject *var) {
    // Called only for its checks: the fields must be lists of equal length before anything is
    // appended.
    linexpr_term_count(e);
    py::float_ c(coeff);
    append_parallel({{e->coeffs, c.ptr()}, {e->vars, var}});
}

void append_quadratic_term(TnxQuadExprObject *q, double coeff, PyObject *var1, PyObject *var2) {
    quadexpr_term_count(q);
    py::float_ c(coeff);
    append_parallel({{q->coeffs, c.ptr()}, {q->vars1, var1}, {q->vars2, var2}});
}

}  // namespace tnx
