// The class MLinExpr, internal: the member bodies that its member table in
// mlinexpr.cpp names, and the helpers its source files share.
//
// An expression is held in one of two forms, in three instance attributes:
//   full:    _learr, an object array of distinct LinExpr cells;
//            _matmulparts and _const are None.
//   compact: _matmulparts, a list of parts (A, x): A a CSR matrix of float64
//            with one row per element in C order, x a 1-D MVar with one
//            entry per column; _const, a float64 array of the expression's
//            shape; _learr is None. Value: the sum of all A @ x plus _const.
//
// Members reach one another, and the classes of the module, by attribute
// lookup when they run (self._concat_matmulparts(), the module-level
// MLinExpr and MVar), so that subclasses and later members compose.
#ifndef ARRAYEXPR_MLINEXPR_H
#define ARRAYEXPR_MLINEXPR_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <optional>

#include "native_function.h"
#include "pyref.h"

namespace arrayexpr::mlinexpr {

namespace py = pybind11;

// ---- shared helpers -----------------------------------------------------------

// An internal invariant: AssertionError without a message when it fails,
// whatever the interpreter's optimisation level.
inline void require(bool holds) {
    if (!holds) tnx::raise_bare(PyExc_AssertionError);
}

// self._is_compact, read through the property (which checks the forms).
bool is_compact(py::handle self);

// array.dtype == numpy.dtype("float64"); numpy.issubdtype(array.dtype,
// numpy.integer): the dtype checks of the parts of the compact forms.
bool has_float64_dtype(py::handle array);
bool has_integer_dtype(py::handle array);

// The bound scalar type LinExpr, as an object to call.
py::object linexpr_class();

// Instance attributes of the two forms.
inline py::object learr_of(py::handle self) { return tnx::get_attr(self, TNX_NAME("_learr")); }
inline py::object parts_of(py::handle self) {
    return tnx::get_attr(self, TNX_NAME("_matmulparts"));
}
inline py::object const_of(py::handle self) { return tnx::get_attr(self, TNX_NAME("_const")); }

// len(self._matmulparts)
inline Py_ssize_t part_count(py::handle self) { return tnx::length(parts_of(self)); }

// When self has parts: self._concat_matmulparts(), then the one part left
// as A, x = self._matmulparts[0]. Nothing when it has none.
std::optional<std::array<py::object, 2>> merged_part(py::handle self);

// Whether cell._flatten() would change nothing: true for a plain LinExpr
// (cont_ref None), whose lists hold its whole expression already; TypeError
// for a cell that is no LinExpr.
bool is_flat(PyObject *cell, PyTypeObject *type);

// cls(matmulparts=parts, b=b): the compact form of the constructor.
py::object new_compact(py::handle cls, py::handle parts, py::handle b);

// ---- member bodies ------------------------------------------------------------
// Each takes the native call's arguments (self or cls first) and returns an
// owned result.

// Data model and constructor (mlinexpr.cpp).
py::object init(PyObject *const *args);
py::object is_compact_property(PyObject *const *args);
py::object ndim(PyObject *const *args);
py::object shape(PyObject *const *args);
py::object size(PyObject *const *args);
py::object leading_adim(PyObject *const *args);
py::object allows_compact(PyObject *const *args);

// Compact product parts and the compact affine builder (mlinexpr_parts.cpp).
py::object add_matmul_part(PyObject *const *args);
py::object concat_matmulparts(PyObject *const *args);
py::object extract_Axb(PyObject *const *args);
py::object from_compact_affine_expr(PyObject *const *args);

// Construction, conversion and copies (mlinexpr_build.cpp).
py::object zeros(PyObject *const *args);
py::object zeros_full(PyObject *const *args);
py::object from_mvar(PyObject *const *args);
py::object from_mvar_compact(PyObject *const *args);
py::object from_mvar_full(PyObject *const *args);
py::object from_var(PyObject *const *args);
py::object from_linexpr(PyObject *const *args);
py::object from_linexprs(PyObject *const *args);
py::object convert_to_full(PyObject *const *args);
py::object to_full(PyObject *const *args);
py::object copy(PyObject *const *args);
py::object copy_compact(PyObject *const *args);
py::object copy_full(PyObject *const *args);

// Printing, cell upkeep, values and constants (mlinexpr_values.cpp).
py::object repr(PyObject *const *args);
py::object item(PyObject *const *args);
py::object clear(PyObject *const *args);
py::object clear_compact(PyObject *const *args);
py::object clear_full(PyObject *const *args);
py::object get_constant(PyObject *const *args);
py::object flatten(PyObject *const *args);
py::object normalize(PyObject *const *args);
py::object get_value(PyObject *const *args);

// Indexing and item assignment (mlinexpr_index.cpp).
py::object getitem(PyObject *const *args);
py::object setitem(PyObject *const *args);
py::object setitem_linexpr(PyObject *const *args);
py::object setitem_mlinexpr(PyObject *const *args);
py::object setitem_iaddable(PyObject *const *args);

// Sums over axes (mlinexpr_sum.cpp).
py::object sum(PyObject *const *args);

}  // namespace arrayexpr::mlinexpr

#endif  // ARRAYEXPR_MLINEXPR_H
