// MLinExpr: the products A @ x and x @ A of a numeric matrix and a variable
// array. The factories choose the form: a zero expression for an empty
// product, one compact part where the shapes allow it, else the full form
// that the per-cell builders make, one new LinExpr per cell in one pass.
//
// Also the conversions of matrix operands that every product shares.
#include "arrayexpr/cell_arrays.h"
#include "arrayexpr/class_bodies.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/sparse_operand.h"
#include "arrays/sparse_ops.h"
#include "cells/cell_products.h"
#include "runtime/lazy_modules.h"
#include "runtime/raise_errors.h"
#include "mlinexpr.h"

namespace arrayexpr::mlinexpr {

using operand::Kind;
using cells::keeps_compact;
using tnx::call_method;
using tnx::get_attr;
using tnx::Index;
using tnx::ObjectArrayView;

// ---- operands of matrix products ----------------------------------------------------

py::object matmul_shape(py::handle left, py::handle right) {
    return TNX_GLOBAL("_matmul_shape")(left, right, py::arg("do_raise") = true);
}

tnx::MatmulPlan matmul_plan(py::handle left_shape, py::handle right_shape) {
    const auto left = tnx::index_list_from_object(left_shape.ptr());
    const auto right = tnx::index_list_from_object(right_shape.ptr());
    auto plan = tnx::plan_matmul(left, right);
    if (!plan)
        tnx::raise(PyExc_ValueError, "operands of shapes %S and %S do not fit a matrix product",
                   left_shape.ptr(), right_shape.ptr());
    return std::move(*plan);
}

py::object dense_numbers(py::handle matrix) {
    py::handle np = tnx::numpy();
    py::object array = tnx::dense_data(matrix);
    tnx::require_real_values(array);
    return np.attr("ascontiguousarray")(array, py::arg("dtype") = np.attr("float64"));
}

py::object matrix_rows(py::handle matrix, bool sorted) {
    return tnx::to_csr_float64(matrix, sorted ? tnx::CsrConversion::SortedCopy
                                              : tnx::CsrConversion::Copy);
}

py::object transposed_rows(py::handle matrix, bool sorted) {
    if (!operand::is(Kind::Sparse, matrix))
        return matrix_rows(get_attr(matrix, TNX_NAME("T")), sorted);
    return tnx::to_csr_float64(tnx::SparseOperand(matrix).transposed(),
                               sorted ? tnx::CsrConversion::SortedCopy : tnx::CsrConversion::Copy);
}

namespace {

// ---- factories ----------------------------------------------------------------------

// Sets ValueError "Cannot construct MLinExpr from " + format(operand), or
// the error of that formatting.
void set_cannot_construct(py::handle operand) {
    PyObject *text = PyObject_Format(operand.ptr(), nullptr);
    if (!text) return;
    PyErr_Format(PyExc_ValueError, "Cannot construct MLinExpr from %U", text);
    Py_DECREF(text);
}

[[noreturn]] void cannot_construct(py::handle operand) {
    set_cannot_construct(operand);
    throw py::error_already_set();
}

bool has_zero(py::handle shape) {
    const int found = PySequence_Contains(shape.ptr(), py::int_(0).ptr());
    tnx::check(found);
    return found == 1;
}

// cls._from_matmul_right(A, x) (right) or cls._from_matmul_left(x, A).
py::object from_matmul(py::handle cls, py::handle given, py::handle x, bool right) {
    tnx::numpy();
    tnx::scipy_sparse();
    if (!operand::is(Kind::MVar, x)) cannot_construct(x);
    py::object var_shape = get_attr(x, TNX_NAME("shape"));
    // The builders below are handed what this read of the matrix made.
    py::object A = operand::matrix_data(given);
    py::object matrix_shape;
    try {
        matrix_shape = get_attr(A, TNX_NAME("shape"));
    } catch (py::error_already_set &e) {
        tnx::raise_in_context(e, [&] { set_cannot_construct(A); });
    }
    py::object shape_result =
        right ? matmul_shape(matrix_shape, var_shape) : matmul_shape(var_shape, matrix_shape);

    // x @ A is also empty when its contracted length is 0, read again from
    // the operands.
    const bool empty =
        right ? has_zero(shape_result)
              : tnx::equals(tnx::item_at(get_attr(x, TNX_NAME("shape")), -1), 0) ||
                    tnx::equals(tnx::item_at(get_attr(A, TNX_NAME("shape")), 0), 0) ||
                    has_zero(shape_result);
    if (empty) return call_method(cls, TNX_NAME("zeros"), shape_result);

    if (keeps_compact(cls) &&
        tnx::truth(call_method(cls, TNX_NAME("_allows_compact"), shape_result)) &&
        tnx::truth(call_method(cls, TNX_NAME("_allows_compact"), var_shape))) {
        py::object affine = get_attr(cls, TNX_NAME("_from_compact_affine_expr"));
        return right ? affine(py::arg("A") = A, py::arg("x_right") = x)
                     : affine(py::arg("x_left") = x, py::arg("A") = A);
    }
    if (operand::is(Kind::NdArray, A))
        return right ? call_method(cls, TNX_NAME("_from_matmul_right_ndarray"), A, x)
                     : call_method(cls, TNX_NAME("_from_matmul_left_ndarray"), x, A);
    if (operand::is(Kind::Sparse, A))
        return right ? call_method(cls, TNX_NAME("_from_matmul_right_spmatrix"), A, x)
                     : call_method(cls, TNX_NAME("_from_matmul_left_spmatrix"), x, A);
    cannot_construct(A);
}

// ---- per-cell builders ----------------------------------------------------------------

// cls(cells), the full form of A @ x (right) or x @ A: for a dense A one
// term per contracted position, zero coefficients included; for a sparse A
// one per stored entry, in stored order of each row of A (right) or in
// ascending row order of each column (left).
py::object builder(py::handle cls, py::handle given, py::handle x, bool right, bool sparse) {
    py::object A = operand::matrix_data(given);
    py::object numbers = !sparse ? dense_numbers(A)
                         : right ? matrix_rows(A, false)
                                 : transposed_rows(A, true);
    py::object vararr = get_attr(x, TNX_NAME("_vararr"));
    const tnx::VarCells vars(vararr, TNX_GLOBAL("Var"));
    py::object matrix_shape = get_attr(sparse ? A : numbers, TNX_NAME("shape"));
    py::object var_shape = get_attr(vararr, TNX_NAME("shape"));
    const tnx::MatmulPlan plan =
        right ? matmul_plan(matrix_shape, var_shape) : matmul_plan(var_shape, matrix_shape);
    return tnx::call(cls, linear_cells(plan, numbers, sparse, right, vars));
}

}  // namespace

py::object from_matmul_right(PyObject *const *args) {
    return from_matmul(args[0], args[1], args[2], true);
}

py::object from_matmul_left(PyObject *const *args) {
    return from_matmul(args[0], args[2], args[1], false);
}

py::object from_matmul_right_ndarray(PyObject *const *args) {
    return builder(args[0], args[1], args[2], true, false);
}

py::object from_matmul_left_ndarray(PyObject *const *args) {
    return builder(args[0], args[2], args[1], false, false);
}

py::object from_matmul_right_spmatrix(PyObject *const *args) {
    return builder(args[0], args[1], args[2], true, true);
}

py::object from_matmul_left_spmatrix(PyObject *const *args) {
    return builder(args[0], args[2], args[1], false, true);
}

}  // namespace arrayexpr::mlinexpr
