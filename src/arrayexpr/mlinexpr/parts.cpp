// MLinExpr: the product parts of the compact form (appending, merging,
// handing out) and the compact affine builder, the one place where a
// coefficient matrix and a variable array become a part.
//
// Parts are merged in one pass over the stored entries: columns side by
// side in the order of the part list, explicit zeros and duplicates kept.
#include <vector>

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/operands.h"
#include "arrays/sparse_ops.h"
#include "runtime/lazy_modules.h"
#include "mlinexpr.h"

namespace arrayexpr::mlinexpr {

using tnx::call_method;
using tnx::compare;
using tnx::get_attr;
using tnx::item_at;
using tnx::own;

namespace {

py::object float64_array(py::handle value) {
    py::handle np = tnx::numpy();
    return np.attr("array")(value, py::arg("copy") = true, py::arg("dtype") = np.attr("float64"));
}

}  // namespace

bool module_allows_compact(py::handle shape) {
    return tnx::truth(call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("_allows_compact"), shape));
}

// ---- product parts ---------------------------------------------------------------

py::object add_matmul_part(PyObject *const *args) {
    py::handle self = args[0], x = args[2];
    tnx::numpy();
    tnx::scipy_sparse();
    py::object A = operand::matrix_data(args[1]);
    require(tnx::equals(get_attr(A, TNX_NAME("ndim")), 2));
    require(tnx::equals(get_attr(x, TNX_NAME("ndim")), 1));
    py::object a_shape = get_attr(A, TNX_NAME("shape"));
    require(compare(item_at(a_shape, 0), get_attr(self, TNX_NAME("_leading_adim")), Py_EQ));
    require(compare(item_at(a_shape, 1), item_at(get_attr(x, TNX_NAME("shape")), 0), Py_EQ));
    require(compare(get_attr(self, TNX_NAME("size")), py::int_(0), Py_GT));
    py::object csr = tnx::to_csr_float64(A, tnx::CsrConversion::Copy);
    call_method(parts_of(self), TNX_NAME("append"), py::make_tuple(csr, x));
    return py::none();
}

py::object concat_matmulparts(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    tnx::scipy_sparse();
    if (part_count(self) < 2) return py::none();
    py::object parts = parts_of(self);
    std::vector<py::object> matrices;
    py::list vararrs;
    for (py::handle part : parts) matrices.push_back(item_at(part, 0));
    for (py::handle part : parts) vararrs.append(get_attr(item_at(part, 1), TNX_NAME("_vararr")));
    const std::vector<py::handle> blocks(matrices.begin(), matrices.end());
    py::object merged = tnx::csr_hstack(blocks);
    py::object vars = TNX_GLOBAL("MVar")(tnx::numpy().attr("concatenate")(vararrs));
    py::list one;
    one.append(py::make_tuple(merged, vars));
    tnx::set_attr(self, TNX_NAME("_matmulparts"), one);
    return py::none();
}

std::optional<std::array<py::object, 2>> merged_part(py::handle self) {
    if (part_count(self) <= 0) return std::nullopt;
    call_method(self, TNX_NAME("_concat_matmulparts"));
    return tnx::unpack<2>(item_at(parts_of(self), 0));
}

py::object extract_Axb(PyObject *const *args) {
    py::handle self = args[0];
    require(is_compact(self));
    if (auto part = merged_part(self))
        return py::make_tuple((*part)[0], (*part)[1], const_of(self));
    return py::make_tuple(py::none(), py::none(), const_of(self));
}

// ---- compact affine builder -------------------------------------------------------

namespace {

// The n x n diagonal of A[0, 0] that stands for a 1 x 1 matrix times a row
// or column of n variables.
py::object spread_over(py::handle A, py::handle n) {
    require(compare(get_attr(A, TNX_NAME("shape")), py::make_tuple(1, 1), Py_EQ));
    py::object corner = own(PyObject_GetItem(A.ptr(), py::make_tuple(0, 0).ptr()));
    const double value = py::cast<double>(corner);
    return tnx::csr_constant_diagonal(py::cast<tnx::Index>(n), value);
}

// The constant array of a product of shape `shape_Ax` plus `b`: a new float64
// array of that shape.
py::object product_constant(py::handle shape_Ax, py::handle b) {
    py::handle np = tnx::numpy();
    if (b.is_none()) return np.attr("zeros")(shape_Ax, py::arg("dtype") = np.attr("float64"));
    py::object constant = float64_array(b);
    py::object b_shape = get_attr(constant, TNX_NAME("shape"));
    py::object total = tnx::call(TNX_GLOBAL("_broadcast_shapes"), shape_Ax, b_shape);
    if (!module_allows_compact(total))
        tnx::raise(PyExc_ValueError, "Compact state cannot have shape %S", total.ptr());
    // The part has one row per element of the product: a constant that
    // enlarges the shape would leave rows without an element.
    if (!compare(total, shape_Ax, Py_EQ))
        tnx::raise(PyExc_ValueError,
                   "Constant of shape %S would enlarge the product of shape %S",
                   b_shape.ptr(), shape_Ax.ptr());
    return np.attr("broadcast_to")(constant, total).attr("copy")();
}

}  // namespace

py::object from_compact_affine_expr(PyObject *const *args) {
    py::handle cls = args[0], x_left = args[1], A = args[2], x_right = args[3], b = args[4];
    tnx::numpy();
    tnx::scipy_sparse();
    const bool left = !x_left.is_none(), right = !x_right.is_none();
    if (left && right) tnx::raise(PyExc_ValueError, "Matmul expression has too many variables");
    if (!left && !right) {
        if (!A.is_none()) tnx::raise(PyExc_ValueError, "Matmul expression has no variables");
        py::object zero = py::int_(0);
        return new_compact(cls, py::list(), float64_array(b.is_none() ? zero : b));
    }
    py::object coeffs = operand::matrix_data(A);
    // _matmul_shape(A.shape, x_right.shape) or _matmul_shape(x_left.shape, A.shape)
    py::handle var = right ? x_right : x_left;
    py::object first = get_attr(right ? coeffs : var, TNX_NAME("shape"));
    py::object second = get_attr(right ? var : coeffs, TNX_NAME("shape"));
    py::object shape_Ax = TNX_GLOBAL("_matmul_shape")(first, second, py::arg("do_raise") = true);
    py::object var_shape = right ? second : first;
    py::object constant = product_constant(shape_Ax, b);

    if (!module_allows_compact(var_shape))
        tnx::raise(PyExc_ValueError, "%s variable's shape %S is not compact",
                   right ? "Right" : "Left", var_shape.ptr());
    py::object vararr = get_attr(var, TNX_NAME("_vararr")).attr("reshape")(-1);
    py::object x = TNX_GLOBAL("MVar")(vararr);

    // Left form: x_left @ A is stored as A.T @ x, rows sorted.
    py::object matrix = right ? matrix_rows(coeffs, false) : transposed_rows(coeffs, true);
    // A row (right form) or column (left form) of n > 1 variables.
    if (tnx::equals(get_attr(var, TNX_NAME("ndim")), 2)) {
        py::object n = item_at(var_shape, right ? 1 : 0);
        if (compare(n, py::int_(1), Py_GT)) matrix = spread_over(matrix, n);
    }
    py::list parts;
    parts.append(py::make_tuple(matrix, x));
    return new_compact(cls, parts, constant);
}

}  // namespace arrayexpr::mlinexpr
