// MLinExpr: the @ operators and the products they hand over to.
//
// Compact operands are multiplied on their parts: a product with a matrix
// maps the elements of self to those of the result by one sparse matrix M
// (so the result's part is M @ A and its constants M @ b), and a product of
// one element with variables or another expression becomes one quadratic
// part. The full products build every result cell once, with all its terms,
// and read a sparse operand through its stored entries only.
//
// Operands change form, never value: the full branch of @ converts self in
// place, _extract_Axb merges parts in place, other fallbacks multiply a
// temporary full copy.
#include <algorithm>
#include <vector>

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/mquadexpr/mquadexpr.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/sparse_ops.h"
#include "arrays/sparse_views.h"
#include "cells/cell_products.h"
#include "runtime/lazy_modules.h"
#include "mlinexpr.h"

namespace arrayexpr::mlinexpr {

using operand::Kind;
using operand::Rule;
using tnx::call_method;
using tnx::get_attr;
using tnx::Index;
using tnx::ObjectArrayView;

namespace {

std::vector<Index> dims(py::handle shape) { return tnx::index_list_from_object(shape.ptr()); }

Index element_count(py::handle shape) { return tnx::shape_size(dims(shape)); }

// The RuntimeWarning of chained products when a dimension of either operand
// exceeds 25. Operands without dimensions count as small.
void warn_if_large(const std::vector<Index> &left, const std::vector<Index> &right) {
    Index largest = 0;
    for (Index d : left) largest = std::max(largest, d);
    for (Index d : right) largest = std::max(largest, d);
    if (largest > 25)
        tnx::check(PyErr_WarnEx(PyExc_RuntimeWarning,
                                "Chained matrix multiplications of MVars is inefficient, collect "
                                "numeric terms first when building expressions",
                                1));
}

}  // namespace

bool empty_product(const std::vector<Index> &left, const std::vector<Index> &right,
                   py::handle res_shape) {
    const auto res = dims(res_shape);
    return (!left.empty() && left.back() == 0) || (!right.empty() && right.front() == 0) ||
           std::find(res.begin(), res.end(), 0) != res.end();
}

// ---- the operators -------------------------------------------------------------------

namespace {

constexpr char kMatmulCompactMatrix[] = "_matmul_compact_spmatrix_or_ndarray";
constexpr char kMatmulCompactMVar[] = "_matmul_compact_mvar";
constexpr char kMatmulCompactMLinExpr[] = "_matmul_compact_mlinexpr";
constexpr char kMatmulFullMatrix[] = "_matmul_full_spmatrix_or_ndarray";
constexpr char kMatmulFullMVar[] = "_matmul_full_mvar";
constexpr char kMatmulFullMLinExpr[] = "_matmul_full_mlinexpr";
constexpr char kRMatmulCompactMatrix[] = "_rmatmul_compact_spmatrix_or_ndarray";
constexpr char kRMatmulCompactMVar[] = "_rmatmul_compact_mvar";
constexpr char kRMatmulFullMatrix[] = "_rmatmul_full_spmatrix_or_ndarray";
constexpr char kRMatmulFullMVar[] = "_rmatmul_full_mvar";

const Rule kMatmulCompact[] = {
    {{Kind::Sparse, Kind::NdArray}, operand::forward<kMatmulCompactMatrix>},
    {{Kind::MVar}, operand::forward<kMatmulCompactMVar>},
    {{Kind::MLinExpr}, operand::forward<kMatmulCompactMLinExpr>},
};
const Rule kMatmulFull[] = {
    {{Kind::Sparse, Kind::NdArray}, operand::forward<kMatmulFullMatrix>},
    {{Kind::MVar}, operand::forward<kMatmulFullMVar>},
    {{Kind::MLinExpr}, operand::forward<kMatmulFullMLinExpr>},
};
const Rule kRMatmulCompact[] = {
    {{Kind::Sparse, Kind::NdArray}, operand::forward<kRMatmulCompactMatrix>},
    {{Kind::MVar}, operand::forward<kRMatmulCompactMVar>},
};
const Rule kRMatmulFull[] = {
    {{Kind::Sparse, Kind::NdArray}, operand::forward<kRMatmulFullMatrix>},
    {{Kind::MVar}, operand::forward<kRMatmulFullMVar>},
};

}  // namespace

py::object matmul(PyObject *const *args) {
    return dispatch_by_form(kMatmulCompact, kMatmulFull, args[0], args[1]);
}

py::object rmatmul(PyObject *const *args) {
    return dispatch_by_form(kRMatmulCompact, kRMatmulFull, args[0], args[1]);
}

// ---- compact products with a matrix -----------------------------------------------------

namespace {

// The matrix M with M @ (the rows of self) = the rows of self @ spmat
// (spmat @ self when reflected), the elements of each in C order.
py::object element_map(py::handle self, py::handle spmat, bool reflected) {
    const auto shape = dims(shape_of(self));
    const Index size = tnx::shape_size(shape);
    // self (n,) or (1, n) times spmat: column j of spmat weighs self.
    // (n, 1) times a 1 x 1 spmat: self scaled element by element.
    // spmat times (n,) or (n, 1): row i of spmat weighs self.
    // spmat (p x 1) times (1, n): every element of self times each entry.
    if (!reflected) {
        py::object rows = transposed_rows(spmat, false);
        if (shape.size() == 1 || (shape.size() == 2 && shape[0] == 1)) return rows;
        require(shape.size() == 2);
        return tnx::csr_kron_identity(rows, size);
    }
    py::object rows = matrix_rows(spmat, false);
    if (shape.size() == 1) return rows;
    require(shape.size() == 2);
    return shape[0] == 1 ? tnx::csr_kron_identity(rows, size) : rows;
}

py::object matmul_compact_matrix(py::handle self, py::handle other, bool reflected) {
    py::handle np = tnx::numpy();
    tnx::scipy_sparse();
    py::object spmat = operand::matrix_data(other);
    py::object self_shape = shape_of(self), spmat_shape = shape_of(spmat);
    py::object shape_prod =
        reflected ? matmul_shape(spmat_shape, self_shape) : matmul_shape(self_shape, spmat_shape);
    // Stacked matrices give results that the compact form cannot hold.
    if (!module_allows_compact(shape_prod) || dims(spmat_shape).size() > 2) {
        py::object tmp = call_method(self, TNX_NAME("_to_full"));
        return call_method(tmp, reflected ? TNX_NAME("_rmatmul_full_spmatrix_or_ndarray")
                                          : TNX_NAME("_matmul_full_spmatrix_or_ndarray"),
                           spmat);
    }
    // Without elements self adds nothing to any element of the product, which
    // can have elements all the same ((p, 0) @ (0, n)); element_map reads
    // the shape of a self with elements.
    if (element_count(self_shape) == 0)
        return call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("zeros"), shape_prod);
    py::object M = element_map(self, spmat, reflected);
    py::object constants =
        np.attr("asarray")(const_of(self), py::arg("dtype") = np.attr("float64"));
    py::object b_out = tnx::csr_matvec(M, constants).attr("reshape")(shape_prod);
    py::object ret = get_attr(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_compact_affine_expr"))(
        py::arg("b") = b_out);
    if (part_count(self) == 0 || element_count(shape_prod) == 0) return ret;
    auto [A, x, b] = tnx::unpack<3>(call_method(self, TNX_NAME("_extract_Axb")));
    call_method(ret, TNX_NAME("_add_matmul_part"), tnx::csr_matmul(M, A),
                call_method(x, TNX_NAME("copy")));
    return ret;
}

}  // namespace

py::object matmul_compact_spmatrix_or_ndarray(PyObject *const *args) {
    return matmul_compact_matrix(args[0], args[1], false);
}

py::object rmatmul_compact_spmatrix_or_ndarray(PyObject *const *args) {
    return matmul_compact_matrix(args[0], args[1], true);
}

// ---- full products -------------------------------------------------------------------------

namespace {

py::object matmul_full_matrix(py::handle self, py::handle given, bool reflected) {
    tnx::numpy();
    tnx::scipy_sparse();
    py::object other = operand::matrix_data(given);
    py::object self_shape = shape_of(self), other_shape = shape_of(other);
    const auto self_dims = dims(self_shape), other_dims = dims(other_shape);
    const auto &left = reflected ? other_dims : self_dims;
    const auto &right = reflected ? self_dims : other_dims;
    if (!reflected) warn_if_large(self_dims, other_dims);
    py::object res_shape =
        reflected ? matmul_shape(other_shape, self_shape) : matmul_shape(self_shape, other_shape);
    if (empty_product(left, right, res_shape))
        return call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("zeros"), res_shape);
    if (reflected) warn_if_large(self_dims, other_dims);

    py::object learr = learr_of(self);
    const ObjectArrayView learr_view(learr.ptr());
    const tnx::LinearCells cells(learr_view, linexpr_type());
    py::object out = matrix_product_cells(shape_of(learr), other, reflected, cells);
    py::object ret = tnx::call(TNX_GLOBAL("MLinExpr"), out);
    call_method(ret, TNX_NAME("_normalize"));
    return ret;
}

// The QuadExpr cells of left @ right for two operands of cells (LinearCells
// or VarCells), split into the quadratic result.
template <class Left, class Right>
py::object quadratic_result(py::handle self, const tnx::MatmulPlan &plan, const Left &left,
                            const Right &right) {
    tnx::require_fit(plan, left.data(), right.data());
    tnx::CellMaker maker(linexpr_type(), quadexpr_type());
    py::object mixarr = product_cells(
        plan, [&](auto &&cell) { tnx::dense_pairs(plan, cell); },
        [&](auto &pairs) { return maker.quadratic(pairs, tnx::product_of(left, right)); });
    py::object learr = call_method(self, TNX_NAME("_split_lin_quad"), mixarr);
    return mquadexpr::new_full(mixarr, tnx::call(TNX_GLOBAL("MLinExpr"), learr));
}

py::object matmul_full_var(py::handle self, py::handle y, bool reflected) {
    tnx::numpy();
    py::object self_shape = shape_of(self), y_shape = shape_of(y);
    py::object res_shape =
        reflected ? matmul_shape(y_shape, self_shape) : matmul_shape(self_shape, y_shape);
    const auto self_dims = dims(self_shape), y_dims = dims(y_shape);
    if (empty_product(reflected ? y_dims : self_dims, reflected ? self_dims : y_dims, res_shape))
        return call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("zeros"), res_shape);
    py::object learr = learr_of(self);
    const ObjectArrayView learr_view(learr.ptr());
    const tnx::LinearCells cells(learr_view, linexpr_type());
    py::object vararr = get_attr(y, TNX_NAME("_vararr"));
    const tnx::VarCells vars(vararr, TNX_GLOBAL("Var"));
    py::object learr_shape = shape_of(learr), vararr_shape = shape_of(vararr);
    if (reflected)
        return quadratic_result(self, matmul_plan(vararr_shape, learr_shape), vars, cells);
    return quadratic_result(self, matmul_plan(learr_shape, vararr_shape), cells, vars);
}

}  // namespace

py::object matmul_full_spmatrix_or_ndarray(PyObject *const *args) {
    return matmul_full_matrix(args[0], args[1], false);
}

py::object rmatmul_full_spmatrix_or_ndarray(PyObject *const *args) {
    return matmul_full_matrix(args[0], args[1], true);
}

py::object matmul_full_mvar(PyObject *const *args) {
    return matmul_full_var(args[0], args[1], false);
}

py::object rmatmul_full_mvar(PyObject *const *args) {
    return matmul_full_var(args[0], args[1], true);
}

py::object matmul_full_mlinexpr(PyObject *const *args) {
    py::handle self = args[0], ndle = args[1];
    tnx::numpy();
    py::object self_shape = shape_of(self), ndle_shape = shape_of(ndle);
    py::object res_shape = matmul_shape(self_shape, ndle_shape);
    const auto self_dims = dims(self_shape), ndle_dims = dims(ndle_shape);
    if (empty_product(self_dims, ndle_dims, res_shape))
        return call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("zeros"), res_shape);
    warn_if_large(self_dims, ndle_dims);
    if (is_compact(ndle)) call_method(ndle, TNX_NAME("_convert_to_full"));
    py::object left_arr = learr_of(self), right_arr = learr_of(ndle);
    const ObjectArrayView left_view(left_arr.ptr()), right_view(right_arr.ptr());
    const tnx::LinearCells left(left_view, linexpr_type()), right(right_view, linexpr_type());
    const tnx::MatmulPlan plan = matmul_plan(shape_of(left_arr), shape_of(right_arr));
    require(tnx::compare(tnx::shape_tuple(plan.result), res_shape, Py_EQ));
    return quadratic_result(self, plan, left, right);
}

// ---- splitting mixed cells ----------------------------------------------------------------

py::object split_lin_quad(PyObject *const *args) {
    py::handle mixarr = args[0];
    tnx::numpy();
    ObjectArrayView mix(mixarr.ptr(), true);
    mix.require_writable();
    if (mix.size() == 0)
        tnx::raise(PyExc_ValueError, "Iteration of zero-sized operands is not enabled");
    py::object learr = tnx::new_object_array(mix.shape());
    ObjectArrayView lin(learr.ptr(), true);
    PyTypeObject *lin_type = linexpr_type(), *quad_type = quadexpr_type();
    for (Index p = 0; p < mix.size(); ++p) {
        py::object cell = tnx::hold(mix[p]);
        if (tnx::as_quadexpr(cell.ptr(), quad_type)) {
            call_method(cell, TNX_NAME("_normalize"));
            auto *q = tnx::quadexpr_cell(cell.ptr(), quad_type);
            tnx::quad_linear_part(q, lin_type);
            lin.set(p, q->linexpr);
            py::object empty = tnx::new_linexpr(lin_type);
            ObjectArrayView::replace(q->linexpr, empty.ptr());
            continue;
        }
        if (!cell.is_none() && !tnx::as_linexpr(cell.ptr(), lin_type))
            tnx::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                       Py_TYPE(cell.ptr())->tp_name, lin_type->tp_name);
        call_method(cell, TNX_NAME("_normalize"));
        lin.set(p, cell.ptr());
        mix.set(p, tnx::new_quadexpr(quad_type).ptr());
    }
    return learr;
}

// ---- compact products of two linear operands ------------------------------------------------

namespace {

py::object quad_part(py::handle x, py::handle Q, py::handle y) { return py::make_tuple(x, Q, y); }

// The one-row CSR matrix of v @ A for the constants v of an operand whose
// elements pair up with the rows of A (the product has one element).
py::object constants_times(py::handle v, py::handle A) {
    py::object row = tnx::dense_to_csr(call_method(v, TNX_NAME("reshape"), py::int_(-1)));
    return tnx::csr_matmul(row, A);
}

py::object matmul_compact_var(py::handle self, py::handle y, bool reflected) {
    py::object self_shape = shape_of(self), y_shape = shape_of(y);
    py::object shape_result =
        reflected ? matmul_shape(y_shape, self_shape) : matmul_shape(self_shape, y_shape);
    if (!mquadexpr::module_allows_compact(shape_result)) {
        py::object tmp = call_method(self, TNX_NAME("_to_full"));
        return call_method(tmp, reflected ? TNX_NAME("_rmatmul_full_mvar")
                                          : TNX_NAME("_matmul_full_mvar"),
                           y);
    }
    tnx::scipy_sparse();
    auto [A, x, b] = tnx::unpack<3>(call_method(self, TNX_NAME("_extract_Axb")));
    // The constants times the variables, b @ y or y @ b, which the variable
    // array's own @ builds.
    py::object ndle = tnx::own(reflected ? PyNumber_MatrixMultiply(y.ptr(), b.ptr())
                                         : PyNumber_MatrixMultiply(b.ptr(), y.ptr()));
    py::list quadparts;
    // Element i of self meets element i of y: y_flat' A x either way.
    if (!A.is_none() && element_count(shape_result) > 0) {
        py::object y_vars = call_method(get_attr(y, TNX_NAME("_vararr")), TNX_NAME("reshape"),
                                        py::int_(-1));
        quadparts.append(quad_part(tnx::call(TNX_GLOBAL("MVar"), y_vars), tnx::csr_to_coo(A),
                                   call_method(x, TNX_NAME("copy"))));
    }
    return mquadexpr::new_compact(quadparts, ndle);
}

}  // namespace

py::object matmul_compact_mvar(PyObject *const *args) {
    return matmul_compact_var(args[0], args[1], false);
}

py::object rmatmul_compact_mvar(PyObject *const *args) {
    return matmul_compact_var(args[0], args[1], true);
}

py::object matmul_compact_mlinexpr(PyObject *const *args) {
    py::handle self = args[0], ndle = args[1];
    py::object res_shape = matmul_shape(shape_of(self), shape_of(ndle));
    if (is_compact(ndle) && mquadexpr::module_allows_compact(res_shape))
        return call_method(self, TNX_NAME("_matmul_compact_mlinexpr_compact"), ndle);
    call_method(self, TNX_NAME("_convert_to_full"));
    return call_method(self, TNX_NAME("_matmul_full_mlinexpr"), ndle);
}

py::object matmul_compact_mlinexpr_compact(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    py::handle np = tnx::numpy();
    tnx::scipy_sparse();
    py::object res_shape = matmul_shape(shape_of(self), shape_of(other));
    auto [A, x, b] = tnx::unpack<3>(call_method(self, TNX_NAME("_extract_Axb")));
    auto [C, y, d] = tnx::unpack<3>(call_method(other, TNX_NAME("_extract_Axb")));
    // (A x + b) @ (C y + d) = x' (A' C) y + (b' C) y + (d' A) x + b' d
    py::object b_out = np.attr("asarray")(np.attr("matmul")(b, d));
    const bool has_element = element_count(res_shape) > 0;
    py::list matmulparts;
    if (!C.is_none() && has_element) matmulparts.append(py::make_tuple(constants_times(b, C), y));
    if (!A.is_none() && has_element) matmulparts.append(py::make_tuple(constants_times(d, A), x));
    py::object ndle = new_compact(TNX_GLOBAL("MLinExpr"), matmulparts, b_out);
    py::list quadparts;
    if (!A.is_none() && !C.is_none())
        quadparts.append(
            quad_part(x, tnx::csr_to_coo(tnx::csr_matmul(tnx::csr_transpose(A), C)), y));
    return mquadexpr::new_compact(quadparts, ndle);
}

}  // namespace arrayexpr::mlinexpr
