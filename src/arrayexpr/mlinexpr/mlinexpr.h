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
#include <span>
#include <vector>

#include "arrayexpr/cell_arrays.h"
#include "arrayexpr/class_bodies.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/operand_fit.h"
#include "arrays/sparse_views.h"
#include "cells/cell_build.h"
#include "cells/cell_products.h"
#include "kernels/matmul_plan.h"
#include "kernels/strided_walk.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"

namespace arrayexpr::mlinexpr {

namespace py = pybind11;

// ---- shared helpers -----------------------------------------------------------

// An internal invariant: AssertionError without a message when it fails,
// whatever the interpreter's optimisation level.
inline void require(bool holds) {
    if (!holds) tnx::raise_bare(PyExc_AssertionError);
}

using cells::is_compact;

// array.dtype == numpy.dtype("float64"); numpy.issubdtype(array.dtype,
// numpy.integer): the dtype checks of the parts of the compact forms.
bool has_float64_dtype(py::handle array);
bool has_integer_dtype(py::handle array);

// The checks of the parts of a compact constructor call, shared with
// MQuadExpr: holder.size > 0 or len(parts) == 0 (an expression without
// elements holds no part), then check(part, sp) for each part in iteration
// order, sp the module scipy.sparse.
using PartCheck = void (*)(py::handle part, py::handle sp);
void check_compact_parts(py::handle holder, py::handle parts, PartCheck check, py::handle sp);

// The bound scalar type LinExpr, as an object to call.
py::object linexpr_class();

// Instance attributes of the two forms.
inline py::object learr_of(py::handle self) { return tnx::get_attr(self, TNX_NAME("_learr")); }
inline py::object parts_of(py::handle self) {
    return tnx::get_attr(self, TNX_NAME("_matmulparts"));
}
inline py::object const_of(py::handle self) { return tnx::get_attr(self, TNX_NAME("_const")); }

inline py::object shape_of(py::handle obj) { return tnx::get_attr(obj, TNX_NAME("shape")); }

// A Python int as an index or size.
inline tnx::Index index_of(py::handle number) { return py::cast<tnx::Index>(number); }

// self._leading_adim, the row count of every part.
inline tnx::Index leading_rows(py::handle self) {
    return index_of(tnx::get_attr(self, TNX_NAME("_leading_adim")));
}

// The dense array of a sparse matrix operand: matrix.toarray(), its
// structure checked first (SciPy's conversion follows the indices unchecked).
inline py::object dense(py::handle sparse) { return tnx::dense_of_sparse(sparse); }

// len(self._matmulparts)
inline Py_ssize_t part_count(py::handle self) { return tnx::length(parts_of(self)); }

// When self has parts: self._concat_matmulparts(), then the one part left
// as A, x = self._matmulparts[0]. Nothing when it has none.
std::optional<std::array<py::object, 2>> merged_part(py::handle self);

// MLinExpr._allows_compact(shape) of the module-level class.
bool module_allows_compact(py::handle shape);

// operand::dispatch_by_form with the switch of the module-level MLinExpr.
inline py::object dispatch_by_form(std::span<const operand::Rule> compact,
                                   std::span<const operand::Rule> full, py::handle self,
                                   py::handle other) {
    return operand::dispatch_by_form(TNX_NAME("MLinExpr"), compact, full, self, other);
}

// MNLExpr._from_mlinexpr(self): the nonlinear array that sums, products,
// quotients and powers beyond the quadratic are handed over to.
py::object nonlinear(py::handle self);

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

// Compact product parts and the compact affine builder (parts.cpp).
py::object add_matmul_part(PyObject *const *args);
py::object concat_matmulparts(PyObject *const *args);
py::object extract_Axb(PyObject *const *args);
py::object from_compact_affine_expr(PyObject *const *args);

// Construction, conversion and copies (build.cpp).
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

// Printing, cell upkeep, values and constants (values.cpp).
py::object repr(PyObject *const *args);
py::object item(PyObject *const *args);
py::object clear(PyObject *const *args);
py::object clear_compact(PyObject *const *args);
py::object clear_full(PyObject *const *args);
py::object get_constant(PyObject *const *args);
py::object flatten(PyObject *const *args);
py::object normalize(PyObject *const *args);
py::object get_value(PyObject *const *args);

// Addition and in-place addition (add.cpp). Subtraction, the signs, the
// comparisons, __radd__, __itruediv__ and __rpow__ are the shared operators
// of expr_operators.h.
py::object add(PyObject *const *args);
py::object add_compact_mlinexpr(PyObject *const *args);
py::object add_compact_mlinexpr_compact(PyObject *const *args);
py::object add_full_mlinexpr(PyObject *const *args);
py::object add_full_ndarray(PyObject *const *args);
py::object iadd(PyObject *const *args);
py::object iadd_compact_mlinexpr(PyObject *const *args);
py::object iadd_compact_mlinexpr_compact(PyObject *const *args);
py::object iadd_compact_var(PyObject *const *args);
py::object iadd_compact_linexpr(PyObject *const *args);
py::object iadd_full_mlinexpr(PyObject *const *args);
py::object iadd_full_ndarray(PyObject *const *args);
py::object iadd_full_scalar(PyObject *const *args);

// Multiplication, powers, in-place scaling and division (mul.cpp).
py::object mul(PyObject *const *args);
py::object rmul(PyObject *const *args);
py::object mul_compact_ndarray(PyObject *const *args);
py::object mul_ndarray_numpy(PyObject *const *args);
py::object mul_full_mlinexpr_mvar(PyObject *const *args);
py::object power(PyObject *const *args);
py::object imul(PyObject *const *args);
py::object imul_compact_scalar(PyObject *const *args);
py::object imul_compact_ndarray(PyObject *const *args);
py::object imul_compact_spmatrix(PyObject *const *args);
py::object imul_full_spmatrix(PyObject *const *args);
py::object imul_scalar(PyObject *const *args);
py::object imul_ndarray(PyObject *const *args);
py::object truediv(PyObject *const *args);

// Indexing and item assignment (index.cpp).
py::object getitem(PyObject *const *args);
py::object setitem(PyObject *const *args);
py::object setitem_linexpr(PyObject *const *args);
py::object setitem_mlinexpr(PyObject *const *args);
py::object setitem_iaddable(PyObject *const *args);

// Sums over axes (sum.cpp).
py::object sum(PyObject *const *args);

// ---- matrix products ------------------------------------------------------------
// Products with a matrix operand (a NumPy array or what scipy.sparse.issparse
// accepts), a variable array or another expression array. Cells of full
// results are built in one pass each (cell_products.h); sparse operands are
// read through the sparse kernels and never made dense.

// _toolbox._matmul_shape(left, right, do_raise=True).
py::object matmul_shape(py::handle left, py::handle right);

// The layout of a product of operands of these shapes, which the shape rule
// has accepted (ValueError otherwise).
tnx::MatmulPlan matmul_plan(py::handle left_shape, py::handle right_shape);

// A dense matrix operand as a C-contiguous float64 array; TypeError for
// complex values, ValueError for an operand whose reported shape is not
// its data's (tnx::dense_data).
py::object dense_numbers(py::handle matrix);

// The float64 CSR matrix of a matrix operand's rows (a one-dimensional
// operand is one row), a new one; with `sorted` the columns of each row in
// ascending order, else in stored order.
py::object matrix_rows(py::handle matrix, bool sorted);
// The same of the operand's transpose: a dense one's `T`, a sparse one's as
// tnx::SparseOperand::transposed makes it.
py::object transposed_rows(py::handle matrix, bool sorted);

// A new object array of the plan's result shape, cell r (C order) made by
// make(each_pair) for the pairs that walk(cell) hands to cell(r, each_pair).
// The cells are made without running Python code of the user's.
template <class Walk, class Make>
py::object product_cells(const tnx::MatmulPlan &plan, Walk &&walk, Make &&make) {
    py::object out = tnx::new_object_array(plan.result);
    tnx::ObjectArrayView view(out.ptr(), true);
    const std::span<PyObject *> cells = view.span();
    tnx::GcPause pause;
    walk([&](tnx::Index r, auto each_pair) {
        py::object cell = make(each_pair);
        tnx::ObjectArrayView::replace(cells[r], cell.ptr());
    });
    return out;
}

// The plan of a product of numbers and another operand held against the data
// of both, the numbers on the left or on the right (tnx::require_fit).
inline void require_product_fit(const tnx::MatmulPlan &plan, const tnx::OperandData &numbers,
                                const tnx::OperandData &other, bool numbers_left) {
    if (numbers_left) tnx::require_fit(plan, numbers, other);
    else tnx::require_fit(plan, other, numbers);
}

// The cells of the product of numbers and `operand` (LinearCells or
// VarCells; QuadCells for quadratic cells), the numbers on the left or on
// the right: LinExpr cells, or QuadExpr cells when Quadratic. Dense numbers:
// a C-ordered float64 array, every position a term. Sparse numbers: the CSR
// matrix of their rows (on the left) or of their transpose's rows (on the
// right), each stored entry a term. ValueError "malformed ..." unless both
// operands' data have the dimensions the plan gives them (tnx::require_fit).
template <bool Quadratic = false, class Operand>
py::object linear_cells(const tnx::MatmulPlan &plan, py::handle numbers, bool sparse,
                        bool numbers_left, const Operand &operand) {
    tnx::CellMaker maker(linexpr_type(), Quadratic ? quadexpr_type() : nullptr);
    auto make_with = [&](const auto &left, const auto &right) {
        return [&maker, product = tnx::product_of(left, right)](auto &pairs) {
            if constexpr (Quadratic) return maker.quadratic(pairs, product);
            else return maker.linear(pairs, product);
        };
    };
    if (sparse) {
        const tnx::CsrView view(numbers);
        require_product_fit(plan, tnx::sparse_operand(view, numbers_left), operand.data(),
                            numbers_left);
        const tnx::Numbers stored{};
        return view.visit([&](const auto &m) {
            if (numbers_left)
                return product_cells(
                    plan, [&](auto &&cell) { tnx::sparse_left_pairs(plan, m, cell); },
                    make_with(stored, operand));
            return product_cells(
                plan, [&](auto &&cell) { tnx::sparse_right_pairs(plan, m, cell); },
                make_with(operand, stored));
        });
    }
    const tnx::TypedArrayView<double> values(numbers.ptr());
    require_product_fit(plan, {"matrix", {values.shape().begin(), values.shape().end()}},
                        operand.data(), numbers_left);
    const tnx::Numbers dense{values.span()};
    auto walk = [&](auto &&cell) { tnx::dense_pairs(plan, cell); };
    return numbers_left ? product_cells(plan, walk, make_with(dense, operand))
                        : product_cells(plan, walk, make_with(operand, dense));
}

// A product with a contracted length of 0 or without elements, of operands
// of these dimensions and of the result shape `res_shape`.
bool empty_product(const std::vector<tnx::Index> &left, const std::vector<tnx::Index> &right,
                   py::handle res_shape);

// The cells of the product of a matrix operand `matrix` (dense or sparse, as
// operand::matrix_data made it) and the cells `operand` of an array of shape
// `cells_shape`, the matrix on the left when reflected: LinExpr cells,
// QuadExpr cells when Quadratic. A sparse operand's entries are taken in
// ascending order along the contracted dimension, as a dense one gives
// them; unstored ones give no terms.
template <bool Quadratic = false, class Operand>
py::object matrix_product_cells(py::handle cells_shape, py::handle matrix, bool reflected,
                                const Operand &operand) {
    const bool sparse = operand::is(operand::Kind::Sparse, matrix);
    py::object numbers = !sparse    ? dense_numbers(matrix)
                         : reflected ? matrix_rows(matrix, true)
                                     : transposed_rows(matrix, true);
    // Planned by the shape of what is walked: the dense data, or the sparse
    // operand as it was read.
    py::object shape = shape_of(sparse ? matrix : py::handle(numbers));
    const tnx::MatmulPlan plan =
        reflected ? matmul_plan(shape, cells_shape) : matmul_plan(cells_shape, shape);
    return linear_cells<Quadratic>(plan, numbers, sparse, reflected, operand);
}

// Factories and per-cell builders of A @ x and x @ A (products.cpp).
py::object from_matmul_right(PyObject *const *args);
py::object from_matmul_right_ndarray(PyObject *const *args);
py::object from_matmul_right_spmatrix(PyObject *const *args);
py::object from_matmul_left(PyObject *const *args);
py::object from_matmul_left_ndarray(PyObject *const *args);
py::object from_matmul_left_spmatrix(PyObject *const *args);

// The @ operators and the products they hand over to (matmul.cpp).
py::object split_lin_quad(PyObject *const *args);
py::object matmul(PyObject *const *args);
py::object matmul_compact_spmatrix_or_ndarray(PyObject *const *args);
py::object matmul_full_spmatrix_or_ndarray(PyObject *const *args);
py::object matmul_compact_mvar(PyObject *const *args);
py::object matmul_full_mvar(PyObject *const *args);
py::object matmul_compact_mlinexpr(PyObject *const *args);
py::object matmul_compact_mlinexpr_compact(PyObject *const *args);
py::object matmul_full_mlinexpr(PyObject *const *args);
py::object rmatmul(PyObject *const *args);
py::object rmatmul_compact_spmatrix_or_ndarray(PyObject *const *args);
py::object rmatmul_full_spmatrix_or_ndarray(PyObject *const *args);
py::object rmatmul_full_mvar(PyObject *const *args);
py::object rmatmul_compact_mvar(PyObject *const *args);

}  // namespace arrayexpr::mlinexpr

#endif  // ARRAYEXPR_MLINEXPR_H
