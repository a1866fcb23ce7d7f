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

#include "array_views.h"
#include "cell_build.h"
#include "cell_products.h"
#include "class_bodies.h"
#include "matmul_plan.h"
#include "native_function.h"
#include "pyref.h"
#include "sparse_views.h"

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

// MLinExpr._allows_compact(shape) of the module-level class.
bool module_allows_compact(py::handle shape);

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
// complex values.
py::object dense_numbers(py::handle matrix);

// The float64 CSR matrix of a matrix operand's rows (a one-dimensional
// operand is one row), a new one; with `sorted` the columns of each row in
// ascending order, else in stored order.
py::object matrix_rows(py::handle matrix, bool sorted);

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

// The LinExpr cells of the product of numbers and `operand` (LinearCells or
// VarCells), the numbers on the left or on the right. Dense numbers: a
// C-ordered float64 array, every position a term. Sparse numbers: the CSR
// matrix of their rows (on the left) or of their transpose's rows (on the
// right), each stored entry a term.
template <class Operand>
py::object linear_cells(const tnx::MatmulPlan &plan, py::handle numbers, bool sparse,
                        bool numbers_left, const Operand &operand) {
    tnx::CellMaker maker(linexpr_type());
    auto make_with = [&](const auto &left, const auto &right) {
        return [&maker, product = tnx::product_of(left, right)](auto &pairs) {
            return maker.linear(pairs, product);
        };
    };
    if (sparse) {
        const tnx::CsrView view(numbers);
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
    const tnx::ValuesView values(numbers, "matrix");
    const tnx::Numbers dense{values.values()};
    auto walk = [&](auto &&cell) { tnx::dense_pairs(plan, cell); };
    return numbers_left ? product_cells(plan, walk, make_with(dense, operand))
                        : product_cells(plan, walk, make_with(operand, dense));
}

// Factories and per-cell builders of A @ x and x @ A (mlinexpr_products.cpp).
py::object from_matmul_right(PyObject *const *args);
py::object from_matmul_right_ndarray(PyObject *const *args);
py::object from_matmul_right_spmatrix(PyObject *const *args);
py::object from_matmul_left(PyObject *const *args);
py::object from_matmul_left_ndarray(PyObject *const *args);
py::object from_matmul_left_spmatrix(PyObject *const *args);

// The @ operators and the products they hand over to (mlinexpr_matmul.cpp).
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
