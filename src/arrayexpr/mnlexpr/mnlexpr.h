// The class MNLExpr, internal: the member bodies that its member table in
// mnlexpr.cpp names, and the helpers its source files share.
//
// An expression holds one attribute, _nlearr: an object array (any shape, 0-d
// included) of NLExpr cells, each holding its expression tree in _root. Trees
// are never changed once built, so they are shared freely between cells and
// arrays; an operation that changes an expression gives existing cells new
// trees, and one that makes an expression makes new cells.
//
// Every per-cell loop runs here in C++: the trees and cells of a result are
// made by calling the tree layer's factories (the module globals _ExprTree and
// NLExpr, looked up once per operation) for each cell, never through a
// Python-level function per cell.
#ifndef ARRAYEXPR_MNLEXPR_H
#define ARRAYEXPR_MNLEXPR_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <optional>

#include "arrays/array_views.h"
#include "arrays/broadcast.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"

namespace arrayexpr::mnlexpr {

namespace py = pybind11;

// ---- shared helpers -----------------------------------------------------------

inline py::object nlearr_of(py::handle self) { return tnx::get_attr(self, TNX_NAME("_nlearr")); }

// cell._root
inline py::object tree_of(py::handle cell) { return tnx::get_attr(cell, TNX_NAME("_root")); }

// _ExprTree.<name> and NLExpr.<name> as bound now.
inline py::object tree_factory(PyObject *name) {
    return tnx::get_attr(TNX_GLOBAL("_ExprTree"), name);
}
inline py::object cell_factory(PyObject *name) { return tnx::get_attr(TNX_GLOBAL("NLExpr"), name); }

// The module-level class MNLExpr over an element array.
inline py::object new_mnlexpr(py::handle nlearr) {
    return tnx::call(TNX_GLOBAL("MNLExpr"), nlearr);
}

// Whether the module globals _ExprTree and NLExpr are still the tree
// layer's classes bound at load. Their builders are then the layer's own
// (static types cannot be changed), and what each runs is known: no Python
// code for the operands a caller has checked.
bool tree_layer_as_bound();

// Whether `fn` is one of the tree layer's builders of a node over trees
// (sum, difference, product, quotient, power, square, negation), as bound at
// load: it refuses any other operand by its type, running no Python code.
bool tree_only_builder(py::handle fn);

// Whether `obj` is an instance of NLExpr (the class `nlexpr`) itself, whose
// tree the builders read without running code.
inline bool exact_nlexpr(py::handle obj, py::handle nlexpr) {
    return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == nlexpr.ptr();
}

// make(), with the collector paused when the step is `copy_only`: one that
// runs no Python code of the user's, such as a tree layer's builder on
// operands it reads without code. A bulk build of trees makes several
// tracked objects per cell (tnx::GcPause).
template <typename Make>
py::object paused_if(bool copy_only, Make &&make) {
    if (!copy_only) return make();
    tnx::GcPause pause;
    return make();
}

// A new object array of the shape of `array` (an object array) holding
// make(cell) for each cell, in C order; make receives a held cell.
template <typename F>
py::object map_cells(py::handle array, F &&make) {
    tnx::ObjectArrayView cells(array.ptr());
    py::object scalar = tnx::wrap_0d(Py_None);
    tnx::ObjectArrayView none(scalar.ptr());
    return tnx::broadcast_objects(cells, none, [&](py::object cell, py::object) {
        return make(cell);
    });
}

// The trees of an operand: an object array of the operand's shape for an
// array-like one (numpy.ndarray, MVar, MLinExpr, MQuadExpr and, with
// `mnlexpr_too`, MNLExpr), made by self._coerce_to_exprtree_array; a 0-d
// array holding the one tree of NLExpr._coerce_to_exprtree for a scalar-like
// one (Var, LinExpr, QuadExpr, NLExpr, or what _isscalar accepts); nothing
// for any other operand.
std::optional<py::object> operand_trees(py::handle self, py::handle other, bool mnlexpr_too);

// ---- member bodies ------------------------------------------------------------
// Each takes the native call's arguments (self or cls first) and returns an
// owned result.

// The class itself (mnlexpr.cpp).
py::object init(PyObject *const *args);
py::object repr(PyObject *const *args);
py::object add_as_constr(PyObject *const *args);
py::object shape(PyObject *const *args);
py::object size(PyObject *const *args);
py::object ndim(PyObject *const *args);
py::object item(PyObject *const *args);
py::object eq(PyObject *const *args);
py::object ne(PyObject *const *args);
py::object le(PyObject *const *args);
py::object ge(PyObject *const *args);

// Conversion of the other array kinds (trees.cpp).
py::object coerce_to_exprtree_array(PyObject *const *args);
py::object from_ndarray(PyObject *const *args);
py::object from_mvar(PyObject *const *args);
py::object from_trees(PyObject *const *args);  // _from_mlinexpr and _from_mquadexpr

// Indexing, item assignment and sums (index.cpp).
py::object getitem(PyObject *const *args);
py::object setitem(PyObject *const *args);
py::object sum(PyObject *const *args);

// Element-wise, in-place and power operators (ops.cpp).
py::object dispatch_unary_op(PyObject *const *args);
py::object idispatch_unary_op(PyObject *const *args);
py::object dispatch_binary_op(PyObject *const *args);
py::object rdispatch_binary_op(PyObject *const *args);
py::object idispatch_binary_op(PyObject *const *args);
py::object neg(PyObject *const *args);
py::object add(PyObject *const *args);
py::object radd(PyObject *const *args);
py::object iadd(PyObject *const *args);
py::object sub(PyObject *const *args);
py::object rsub(PyObject *const *args);
py::object isub(PyObject *const *args);
py::object mul(PyObject *const *args);
py::object rmul(PyObject *const *args);
py::object imul(PyObject *const *args);
py::object pow(PyObject *const *args);
py::object rpow(PyObject *const *args);
py::object ipow(PyObject *const *args);
py::object truediv(PyObject *const *args);
py::object rtruediv(PyObject *const *args);
py::object itruediv(PyObject *const *args);

// Matrix products (matmul.cpp).
py::object sum_terms(PyObject *const *args);
py::object multiply_term_sparse_right(PyObject *const *args);
py::object multiply_term_sparse_left(PyObject *const *args);
py::object matmul(PyObject *const *args);
py::object rmatmul(PyObject *const *args);

}  // namespace arrayexpr::mnlexpr

#endif  // ARRAYEXPR_MNLEXPR_H
