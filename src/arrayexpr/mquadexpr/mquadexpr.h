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
#include <span>
#include <vector>

#include "arrayexpr/cell_arrays.h"
#include "arrayexpr/mlinexpr/mlinexpr.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "kernels/strided_walk.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"

namespace arrayexpr::mquadexpr {

namespace py = pybind11;

using mlinexpr::require;

// ---- shared helpers -----------------------------------------------------------

using cells::is_compact;

// MQuadExpr._allows_compact(shape) of the module-level class.
bool module_allows_compact(py::handle shape);

// Instance attributes.
inline py::object ndle_of(py::handle self) { return tnx::get_attr(self, TNX_NAME("_ndle")); }
inline py::object qearr_of(py::handle self) { return tnx::get_attr(self, TNX_NAME("_qearr")); }
inline py::object parts_of(py::handle self) {
    return tnx::get_attr(self, TNX_NAME("_quadparts"));
}

// The shape of an array or expression as a list of lengths.
inline std::vector<tnx::Index> dims_of(py::handle obj) {
    return tnx::index_list_from_object(tnx::get_attr(obj, TNX_NAME("shape")).ptr());
}

// obj.size > 0
inline bool has_elements(py::handle obj) {
    return tnx::compare(tnx::get_attr(obj, TNX_NAME("size")), py::int_(0), Py_GT);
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

// operand::dispatch_by_form with the switch of the module-level MQuadExpr.
inline py::object dispatch_by_form(std::span<const operand::Rule> compact,
                                   std::span<const operand::Rule> full, py::handle self,
                                   py::handle other) {
    return operand::dispatch_by_form(TNX_NAME("MQuadExpr"), compact, full, self, other);
}

// A new object array of `shape` holding a new copy of the QuadExpr cell of
// `source` (an object array that broadcasts to that shape) at every
// position; NumPy's ValueError when it does not broadcast.
py::object broadcast_copies(py::handle source, std::span<const tnx::Index> shape);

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

// Quad parts, conversion, copies and factories (build.cpp).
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
// (values.cpp).
py::object repr(PyObject *const *args);
py::object item(PyObject *const *args);
py::object normalize(PyObject *const *args);
py::object flatten(PyObject *const *args);
py::object sum(PyObject *const *args);
py::object get_value(PyObject *const *args);
py::object get_constant(PyObject *const *args);
py::object clear(PyObject *const *args);
py::object clear_quad_array(PyObject *const *args);

// MNLExpr._from_mquadexpr(self): the nonlinear array that products with
// expressions, quotients by them and powers are handed over to.
py::object nonlinear(py::handle self);

// The quadratic function builder (quadfun.cpp).
py::object from_quadfun(PyObject *const *args);
py::object from_quadfun_compact(PyObject *const *args);
py::object from_quadfun_full(PyObject *const *args);

// Indexing and item assignment (index.cpp).
py::object getitem(PyObject *const *args);
py::object setitem(PyObject *const *args);
py::object setitem_linear(PyObject *const *args);
py::object setitem_mquadexpr(PyObject *const *args);

// Addition and in-place addition (add.cpp). Subtraction, the signs, the
// comparisons, __radd__, __itruediv__ and __rpow__ are the shared operators
// of expr_operators.h.
py::object iadd(PyObject *const *args);
py::object iadd_compact_mquadexpr(PyObject *const *args);
py::object iadd_full_mquadexpr(PyObject *const *args);
py::object add(PyObject *const *args);
py::object add_full_mlinexpr(PyObject *const *args);
py::object add_compact_mquadexpr(PyObject *const *args);
py::object add_full_mquadexpr(PyObject *const *args);
py::object add_compact_mlinexpr(PyObject *const *args);

// Multiplication, division, powers and the scaling kernels (mul.cpp).
py::object truediv(PyObject *const *args);
py::object imul(PyObject *const *args);
py::object imul_compact_scalar(PyObject *const *args);
py::object imul_compact_ndarray(PyObject *const *args);
py::object imul_full_scalar(PyObject *const *args);
py::object imul_full_ndarray(PyObject *const *args);
py::object mul(PyObject *const *args);
py::object rmul(PyObject *const *args);
py::object mul_compact_ndarray(PyObject *const *args);
py::object mul_full_ndarray(PyObject *const *args);
py::object power(PyObject *const *args);

// Matrix products (matmul.cpp).
py::object matmul(PyObject *const *args);
py::object matmul_compact_ndarray_or_spmatrix(PyObject *const *args);
py::object matmul_full_ndarray_or_spmatrix(PyObject *const *args);
py::object rmatmul(PyObject *const *args);
py::object rmatmul_compact_ndarray_or_spmatrix(PyObject *const *args);
py::object rmatmul_full_ndarray_or_spmatrix(PyObject *const *args);

}  // namespace arrayexpr::mquadexpr

#endif  // ARRAYEXPR_MQUADEXPR_H
