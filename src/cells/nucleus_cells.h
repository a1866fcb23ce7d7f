// Checked direct access to the fields of LinExpr and QuadExpr cells.
//
// A cell is only read through its layout after a type test against the type
// object the module bound (with its size check) at load; the list fields are
// checked to be lists, and parallel lists to be equally long, before an item
// is taken from them. Use: linexpr_cell(obj, type) -> layout, then
// linexpr_term_count(e) before touching the lists. Building and growing whole
// cells: cell_build.h.
#ifndef TNX_NUCLEUS_CELLS_H
#define TNX_NUCLEUS_CELLS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>

#include "runtime/nucleus_layout.h"

namespace tnx {

// The cell's layout when `obj` is an instance of `type`, else nullptr. A
// null `type` (not bound) matches nothing.
inline TnxLinExprObject *as_linexpr(PyObject *obj, PyTypeObject *type) {
    return type && PyObject_TypeCheck(obj, type) ? reinterpret_cast<TnxLinExprObject *>(obj)
                                                 : nullptr;
}
inline TnxQuadExprObject *as_quadexpr(PyObject *obj, PyTypeObject *type) {
    return type && PyObject_TypeCheck(obj, type) ? reinterpret_cast<TnxQuadExprObject *>(obj)
                                                 : nullptr;
}

// The same, raising TypeError "expected LinExpr, got <type name>" instead of
// returning nullptr.
TnxLinExprObject *linexpr_cell(PyObject *obj, PyTypeObject *type);
TnxQuadExprObject *quadexpr_cell(PyObject *obj, PyTypeObject *type);

// A list field, borrowed; TypeError when it holds anything but a list.
PyObject *list_field(PyObject *field, const char *name);

// Term counts after checking both (or all three) lists; ValueError when the
// parallel lists differ in length.
Py_ssize_t linexpr_term_count(const TnxLinExprObject *e);
Py_ssize_t quadexpr_term_count(const TnxQuadExprObject *q);

// A cell whose cont_ref adds nothing: null or None.
inline bool is_plain(PyObject *cont_ref) { return !cont_ref || cont_ref == Py_None; }

// Whether every item of a list is a float itself: a coefficient of any
// other type converts through its own __float__, which may run any code.
bool all_exact_floats(PyObject *list);

// Whether a cell is read whole without running Python code: of the type
// itself (not a subtype), cont_ref plain, its coefficients floats in a list;
// for a QuadExpr, its linear part likewise, or none.
bool reads_without_code(PyObject *obj, PyTypeObject *linexpr_type);
bool reads_without_code(PyObject *obj, PyTypeObject *quadexpr_type, PyTypeObject *linexpr_type);

// The linear part of a QuadExpr, checked against the LinExpr type.
TnxLinExprObject *quad_linear_part(const TnxQuadExprObject *q, PyTypeObject *linexpr_type);

// Grows parallel lists (at most three) together: appends items[i] to
// lists[i], or extends lists[i] by the list items[i] (which may be that very
// list). When one step fails, the lists grown so far are cut back to their
// former lengths before the error is thrown, so they stay parallel.
enum class ListGrowth { Append, Extend };
void grow_parallel(ListGrowth how, std::initializer_list<PyObject *> lists,
                   std::initializer_list<PyObject *> items);

// Appends one term coeff * var to a LinExpr, keeping its lists parallel.
void append_linear_term(TnxLinExprObject *e, double coeff, PyObject *var);

// Appends one term coeff * var1 * var2 to the quadratic lists of a QuadExpr.
void append_quadratic_term(TnxQuadExprObject *q, double coeff, PyObject *var1, PyObject *var2);

}  // namespace tnx

#endif  // TNX_NUCLEUS_CELLS_H
