// MQuadExpr: the matrix products with dense and sparse matrices on either
// side, and the hand-over of products with variable and expression arrays
// to MNLExpr.
//
// A compact expression times a matrix that keeps the result compact is a
// scaled copy of its one merged part. A full product builds every result
// cell once from the cells it sums, with all its terms; a sparse matrix is
// read through its stored entries only and never made dense.
#include <vector>

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/sparse_views.h"
#include "cells/cell_products.h"
#include "cells/quad_cells.h"
#include "kernels/matmul_plan.h"
#include "runtime/lazy_modules.h"
#include "mquadexpr.h"

namespace arrayexpr::mquadexpr {

using operand::Kind;
using operand::Rule;
using tnx::call_method;
using tnx::get_attr;
using tnx::Index;
using tnx::ObjectArrayView;

namespace {

// The linear part of the product: self._ndle @ other, or other @ self._ndle
// through the linear array's reflected product.
py::object linear_product(py::handle self, py::handle other, bool reflected) {
    py::object ndle = ndle_of(self);
    if (reflected) return tnx::call_method(ndle, TNX_NAME("__rmatmul__"), other);
    return tnx::own(PyNumber_MatrixMultiply(ndle.ptr(), other.ptr()));
}

py::object matmul_compact(py::handle self, py::handle given, bool reflected) {
    tnx::numpy();
    tnx::scipy_sparse();
    // The linear and the quadratic part are formed of this one read.
    py::object other = operand::matrix_data(given);
    py::object ndle = linear_product(self, other, reflected);
    if (!module_allows_compact(get_attr(ndle, TNX_NAME("shape")))) {
        call_method(self, TNX_NAME("_convert_to_full"));
        return call_method(self,
                           reflected ? TNX_NAME("_rmatmul_full_ndarray_or_spmatrix")
                                     : TNX_NAME("_matmul_full_ndarray_or_spmatrix"),
                           other);
    }
    // A product without elements holds no part (and its matrix may have no
    // entry to scale by).
    if (!tnx::compare(get_attr(ndle, TNX_NAME("size")), py::int_(0), Py_GT))
        return new_compact(py::list(), ndle);
    py::object matrix = operand::is(Kind::Sparse, other) ? tnx::dense_of_sparse(other) : other;
    const double factor = tnx::float_value(call_method(matrix, TNX_NAME("item")));
    py::object parts = call_method(self, TNX_NAME("_copy_quadparts"));
    for (py::handle part : parts)
        tnx::op_imul(get_attr(tnx::item_at(part, 1), TNX_NAME("data")), py::float_(factor));
    return new_compact(parts, ndle);
}

py::object matmul_full(py::handle self, py::handle given, bool reflected) {
    tnx::numpy();
    tnx::scipy_sparse();
    py::object other = operand::matrix_data(given);
    py::object self_shape = get_attr(self, TNX_NAME("shape"));
    py::object other_shape = get_attr(other, TNX_NAME("shape"));
    py::object shape = reflected ? mlinexpr::matmul_shape(other_shape, self_shape)
                                 : mlinexpr::matmul_shape(self_shape, other_shape);
    const std::vector<Index> left = dims_of(reflected ? other : self);
    const std::vector<Index> right = dims_of(reflected ? self : other);
    if (mlinexpr::empty_product(left, right, shape))
        return call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("zeros"), shape);
    py::object ndle = linear_product(self, other, reflected);

    py::object qearr = qearr_of(self);
    const ObjectArrayView qearr_view(qearr.ptr());
    const tnx::QuadCells cells(qearr_view, quadexpr_type(), linexpr_type());
    py::object out = mlinexpr::matrix_product_cells<true>(get_attr(qearr, TNX_NAME("shape")),
                                                          other, reflected, cells);
    py::object ret = new_full(out, ndle);
    call_method(ret, TNX_NAME("_normalize"));
    return ret;
}

constexpr char kMatmulCompactKernel[] = "_matmul_compact_ndarray_or_spmatrix";
constexpr char kMatmulFullKernel[] = "_matmul_full_ndarray_or_spmatrix";
constexpr char kRMatmulCompactKernel[] = "_rmatmul_compact_ndarray_or_spmatrix";
constexpr char kRMatmulFullKernel[] = "_rmatmul_full_ndarray_or_spmatrix";

const Rule kMatmulCompact[] = {
    {{Kind::NdArray, Kind::Sparse}, operand::forward<kMatmulCompactKernel>}};
const Rule kMatmulFull[] = {{{Kind::NdArray, Kind::Sparse}, operand::forward<kMatmulFullKernel>}};
const Rule kRMatmulCompact[] = {
    {{Kind::NdArray, Kind::Sparse}, operand::forward<kRMatmulCompactKernel>}};
const Rule kRMatmulFull[] = {
    {{Kind::NdArray, Kind::Sparse}, operand::forward<kRMatmulFullKernel>}};

}  // namespace

py::object matmul(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    if (operand::is_any({Kind::MVar, Kind::MLinExpr, Kind::MQuadExpr}, other)) {
        py::object left = nonlinear(self);
        return tnx::own(PyNumber_MatrixMultiply(left.ptr(), other.ptr()));
    }
    return dispatch_by_form(kMatmulCompact, kMatmulFull, self, other);
}

py::object rmatmul(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    if (operand::is_any({Kind::MVar, Kind::MLinExpr}, other)) {
        py::object right = nonlinear(self);
        return tnx::own(PyNumber_MatrixMultiply(other.ptr(), right.ptr()));
    }
    return dispatch_by_form(kRMatmulCompact, kRMatmulFull, self, other);
}

py::object matmul_compact_ndarray_or_spmatrix(PyObject *const *args) {
    return matmul_compact(args[0], args[1], false);
}

py::object rmatmul_compact_ndarray_or_spmatrix(PyObject *const *args) {
    return matmul_compact(args[0], args[1], true);
}

py::object matmul_full_ndarray_or_spmatrix(PyObject *const *args) {
    return matmul_full(args[0], args[1], false);
}

py::object rmatmul_full_ndarray_or_spmatrix(PyObject *const *args) {
    return matmul_full(args[0], args[1], true);
}

}  // namespace arrayexpr::mquadexpr
