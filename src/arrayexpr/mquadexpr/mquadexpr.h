// The class MQuadExpr, internal: the member bodies that its member table in
// mquadexpr.cpp names, and the helpers its source files share.
//
// An expression keeps its linear terms and constants in _ndle, an MLinExpr
// (of either form) whose shape is the expression's, and its quadratic terms
// in one of two forms:
//   full:    _qearr, an object array of distinct QuadExpr cells of that
//            shape, holding quadratic terms only; _quadparts is None.
//   compact: _quadparts, a list of parts (x, Q, y): x and y 1-D MVar, Q a
//            COO matrix of float64 with one row per entry of x and one
//            column per entry of y, standing for x^T Q y; _qearr is None.
//            The shape then has at most one element.
//
// Members reach one another, and the classes of the module, by attribute
// lookup when they run (self._concat_quadparts(), the module-level MQuadExpr,
// MLinExpr and MVar), so that subclasses and later members compose.
#ifndef ARRAYEXPR_MQUADEXPR_H
#define ARRAYEXPR_MQUADEXPR_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <optional>

#include "arrayexpr/mlinexpr/mlinexpr.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"

namespace arrayexpr::mquadexpr {

namespace py = pybind11;

using mlinexpr::require;

// ---- shared helpers -----------------------------------------------------------

// self._is_compact, read through the property (which checks the forms).
bool is_compact(py::handle self);

// Whether an operator takes its compact branch: self._is_compact and
// MQuadExpr._keep_compact == 1, the switch read only for a compact self.
bool takes_compact_branch(py::handle self);

// MQuadExpr._allows_compact(shape) of the module-level class.
bool module_allows_compact(py::handle shape);

// Instance attributes.
inline py::object ndle_of(py::handle self) { return tnx::get_attr(self, TNX_NAME("_ndle")); }
inline py::object qearr_of(py::handle self) { return tnx::get_attr(self, TNX_NAME("_qearr")); }
inline py::object parts_of(py::handle self) {
    return tnx::get_attr(self, TNX_NAME("_quadparts"));
}

// len(self._quadparts)
inline Py_ssize_t part_count(py::handle self) { return tnx::length(parts_of(self)); }

// When self has parts: self._concat_quadparts(), then the one part left as
// x, Q, y = self._quadparts[0]. Nothing when it has none.
std::optional<std::array<py::object, 3>> merged_part(py::handle self);

// The module-level MQuadExpr built in one form: MQuadExpr(qearr=, ndle=) or
// MQuadExpr(quadparts=, ndle=).
py::object new_full(py::handle qearr, py::handle ndle);
py::object new_compact(py::handle quadparts, py::handle ndle);

// self._ndle += other, the result stored back in self._ndle.
void add_into_ndle(py::handle self, py::handle other);

// ---- member bodies ------------------------------------------------------------
// Each takes the native call's arguments (self or cls first) and returns an
// owned result.

// Data model and constructor (mquadexpr.cpp).
py::object init(PyObject *const *args);
py::object shape(PyObject *const *args);
py::object ndim(PyObject *const *args);
py::object size(PyObject *const *args);
py::object is_compact_property(PyObject *const *args);
py::object allows_compact(PyObject *const *args);

// Quad parts, conversion, copies and factories (mquadexpr_build.cpp).
py::object add_quadpart(PyObject *const *args);
py::object concat_quadparts(PyObject *const *args);
py::object extract_xQy(PyObject *const *args);
py::object extract_quadexpr(PyObject *const *args);
py::object copy_quadparts(PyObject *const *args);
py::object to_full(PyObject *const *args);
py::object convert_to_full(PyObject *const *args);
py::object copy(PyObject *const *args);
py::object copy_compact(PyObject *const *args);
py::object copy_full(PyObject *const *args);
py::object zeros(PyObject *const *args);
py::object zeros_full(PyObject *const *args);
py::object from_mvar_times_mvar(PyObject *const *args);
py::object from_quad_expr(PyObject *const *args);
py::object from_mlinexpr(PyObject *const *args);

// Printing, cell upkeep, sums, values and the single element
// (mquadexpr_values.cpp).
py::object repr(PyObject *const *args);
py::object item(PyObject *const *args);
py::object normalize(PyObject *const *args);
py::object flatten(PyObject *const *args);
py::object sum(PyObject *const *args);
py::object get_value(PyObject *const *args);
py::object get_constant(PyObject *const *args);
py::object clear(PyObject *const *args);
py::object clear_quad_array(PyObject *const *args);

// In-place addition (mquadexpr_add.cpp).
py::object iadd(PyObject *const *args);
py::object iadd_compact_mquadexpr(PyObject *const *args);
py::object iadd_full_mquadexpr(PyObject *const *args);

}  // namespace arrayexpr::mquadexpr

#endif  // ARRAYEXPR_MQUADEXPR_H
