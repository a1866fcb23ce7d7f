/*
 * Implements the checked access the header declares: type tests that raise TypeError, checks that
 * list fields are lists and parallel lists equally long, tests for cells that read without running
 * Python code, and the growth of parallel lists. The term-count functions must run before any item
 * is taken from the lists, and the append helpers call them first so that a malformed cell raises
 * before any list grows. grow_parallel is the only place that grows lists, and it cuts back
 * whatever it grew when a later step fails.
 */
#include "nucleus_cells.h"

#include <array>
#include <string>

namespace py = pybind11;

namespace tnx {
namespace {

[[noreturn]] void wrong_type(const char *expected, PyObject *obj) {
    throw py::type_error(std::string("expected ") + expected + ", got " + Py_TYPE(obj)->tp_name);
}

[[noreturn]] void uneven(const char *type_name) {
    throw py::value_error(std::string(type_name) + " term lists differ in length");
}

}  // namespace

// Precondition: `list` is a list, since the unchecked macros are used; an empty list gives true.
bool all_exact_floats(PyObject *list) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list); ++k)
        if (!PyFloat_CheckExact(PyList_GET_ITEM(list, k))) return false;
    return true;
}

bool reads_without_code(PyObject *obj, PyTypeObject *linexpr_type) {
    // An exact type test, unlike as_linexpr, so a subtype never counts as readable without code; a
    // null type gives false.
    if (!linexpr_type || !Py_IS_TYPE(obj, linexpr_type)) return false;
    const auto *e = reinterpret_cast<const TnxLinExprObject *>(obj);
    // PyList_Check must come before all_exact_floats, which uses the unchecked list macros.
    return is_plain(e->cont_ref) && e->coeffs && PyList_Check(e->coeffs) &&
           all_exact_floats(e->coeffs);
}

bool reads_without_code(PyObject *obj, PyTypeObject *quadexpr_type, PyTypeObject *linexpr_type) {
    if (!quadexpr_type || !Py_IS_TYPE(obj, quadexpr_type)) return false;
    const auto *q = reinterpret_cast<const TnxQuadExprObject *>(obj);
    return is_plain(q->cont_ref) && q->coeffs && PyList_Check(q->coeffs) &&
           all_exact_floats(q->coeffs) &&
           (!q->linexpr || reads_without_code(q->linexpr, linexpr_type));
}

void grow_parallel(ListGrowth how, std::initializer_list<PyObject *> lists,
                   std::initializer_list<PyObject *> items) {
    // Three is the widest use, the coeffs, vars1 and vars2 of a QuadExpr; the fixed arrays below
    // are sized by it.
    constexpr size_t kMax = 3;
    if (lists.size() != items.size() || lists.size() > kMax)
        throw py::value_error("grow_parallel: lists and items do not pair up");
    // An extension read from another of the growing lists is read as it was
    // before any of them grew.
    std::array<py::object, kMax> snapshots;
    std::array<PyObject *, kMax> sources{};
    size_t n = 0;
    for (auto item = items.begin(); item != items.end(); ++item, ++n) {
        sources[n] = *item;
        // Appending adds the item object itself, so only Extend, which copies items out of a list,
        // needs snapshots.
        if (how != ListGrowth::Extend) continue;
        size_t j = 0;
        for (auto list = lists.begin(); list != lists.end(); ++list, ++j)
            if (j != n && *list == *item) {
                snapshots[n] = py::reinterpret_steal<py::object>(
                    PyList_GetSlice(*item, 0, PyList_GET_SIZE(*item)));
                if (!snapshots[n]) throw py::error_already_set();
                sources[n] = snapshots[n].ptr();
                break;
            }
    }
    // The lengths before growth, which are the cut points for rolling back.
    std::array<Py_ssize_t, kMax> before{};
    size_t done = 0;
    for (auto list = lists.begin(); list != lists.end(); ++list, ++done) {
        before[done] = PyList_GET_SIZE(*list);
        const int status = how == ListGrowth::Append
                               ? PyList_Append(*list, sources[done])
                               : PyList_SetSlice(*list, before[done], before[done], sources[done]);
        if (status < 0) {
            py::error_already_set failure;  // takes the pending error out of the way
            auto grown = lists.begin();
            // Only the lists before index `done` grew; each is cut back to its old length, and
            // rollback errors are cleared so that the first error is the one thrown.
            for (size_t i = 0; i < done; ++i, ++grown)
                if (PyList_SetSlice(*grown, before[i], PyList_GET_SIZE(*grown), nullptr) < 0)
                    PyErr_Clear();
            throw failure;
        }
    }
}

TnxLinExprObject *linexpr_cell(PyObject *obj, PyTypeObject *type) {
    if (TnxLinExprObject *e = as_linexpr(obj, type)) return e;
    // wrong_type is noreturn, so no return is needed here.
    wrong_type("LinExpr", obj);
}

TnxQuadExprObject *quadexpr_cell(PyObject *obj, PyTypeObject *type) {
    if (TnxQuadExprObject *q = as_quadexpr(obj, type)) return q;
    wrong_type("QuadExpr", obj);
}

PyObject *list_field(PyObject *field, const char *name) {
    if (!field || !PyList_Check(field))
        throw py::type_error(std::string("expression field ") + name + " is not a list");
    return field;
}

Py_ssize_t linexpr_term_count(const TnxLinExprObject *e) {
    // The length of coeffs sets the count, and vars must match it.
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

void append_linear_term(TnxLinExprObject *e, double coeff, PyObject *var) {
    // The result is unused; the call only validates the cell so that a bad one raises before
    // anything is appended.
    linexpr_term_count(e);
    py::float_ c(coeff);
    grow_parallel(ListGrowth::Append, {e->coeffs, e->vars}, {c.ptr(), var});
}

void append_quadratic_term(TnxQuadExprObject *q, double coeff, PyObject *var1, PyObject *var2) {
    // Only the quadratic lists are checked and grown; the linear part is untouched.
    quadexpr_term_count(q);
    py::float_ c(coeff);
    grow_parallel(ListGrowth::Append, {q->coeffs, q->vars1, q->vars2}, {c.ptr(), var1, var2});
}

}  // namespace tnx
