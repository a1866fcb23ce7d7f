// The operators of MVar and its sums. An array of variables holds no
// coefficients: every operator turns the variables into an expression array
// and hands the operation to the class whose kind the result has — MLinExpr
// for sums, scalings and products with numbers and arrays, MQuadExpr for the
// product of two variable arrays, MNLExpr for quotients by the variables and
// for powers other than the square. The classes are looked up by name when
// an operator runs, since MVar is created before them.
#include "ops.h"

#include <cstring>
#include <optional>
#include <vector>

#include "arrayexpr/cell_arrays.h"
#include "arrayexpr/class_bodies.h"
#include "arrayexpr/element_handle.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/numpy_types.h"
#include "arrays/reduction_walk.h"
#include "arrays/sparse_views.h"
#include "arrays/sum_axes.h"
#include "cells/cell_build.h"
#include "cells/cell_items.h"
#include "runtime/lazy_modules.h"

namespace arrayexpr::mvar {

using operand::Kind;
using operand::Rule;
using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::own;

namespace {

// self._toexpr(), looked up on the handle.
py::object as_expr(py::handle self) { return call_method(self, TNX_NAME("_toexpr")); }

py::object mnlexpr_of(py::handle self) {
    return call_method(TNX_GLOBAL("MNLExpr"), TNX_NAME("_from_mvar"), self);
}

bool allows_compact(py::handle shape) {
    return tnx::truth(call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("_allows_compact"), shape));
}

// ---- fused paths ------------------------------------------------------------------
// The operators hand their work to the linear expression class through a
// chain of calls: self._toexpr() (MLinExpr._from_mvar, one new cell per
// variable in the full form), then that expression's operator, which may
// make further expressions. When the result is full and the chain is the
// module's own, the cells of the result are made directly from the
// variables, without the intermediate expressions, with the same terms in
// the same order and the same constants. The chain makes two or three
// arrays of cells for the one it leaves; a product with a number, whose
// chain scales its one array in place, gains least (about 1.2x), but that
// keeps x + 2*y at the speed of one pass.

// Whether the chains below reach only what the module defined: self an
// MVar of the module's own class whose instance dictionary stands for no
// member, the globals its kind tests read, and the members the chain calls.
bool chain_is_defined(py::handle self) {
    return is_defined_class_instance(self.ptr(), TNX_NAME("MVar")) &&
           chain_as_defined(
               {TNX_NAME("Var"), TNX_NAME("NLExpr"), TNX_NAME("GenExpr"), TNX_NAME("MQuadExpr"),
                TNX_NAME("MNLExpr"), TNX_NAME("_isscalar"), TNX_NAME("_broadcast_shapes")},
               {{TNX_NAME("MVar"), {TNX_NAME("_toexpr"), TNX_NAME("shape"), TNX_NAME("__rmul__")}},
                {TNX_NAME("MLinExpr"),
                 {TNX_NAME("_from_mvar"), TNX_NAME("_allows_compact"), TNX_NAME("_from_mvar_full"),
                  TNX_NAME("__init__"), TNX_NAME("_is_compact"), TNX_NAME("_convert_to_full"),
                  TNX_NAME("__add__"), TNX_NAME("__sub__"), TNX_NAME("__mul__"),
                  TNX_NAME("__truediv__"),
                  TNX_NAME("__rmul__"), TNX_NAME("__imul__"), TNX_NAME("_imul_scalar"),
                  TNX_NAME("_add_full_mlinexpr"), TNX_NAME("copy"), TNX_NAME("_copy_full")}}});
}

// Whether x._toexpr() is full: not (MLinExpr._keep_compact == 1 and
// MLinExpr._allows_compact(x.shape)).
bool expr_is_full(py::handle x) {
    return !cells::keeps_compact(TNX_GLOBAL("MLinExpr")) ||
           !allows_compact(get_attr(x, TNX_NAME("shape")));
}

// MLinExpr(cells) of the cells a builder made, counted as a build of
// `path`; nothing when it made none.
std::optional<py::object> full_expression(FusedPath path, std::optional<py::object> cells) {
    if (!cells) return std::nullopt;
    py::object expr = call(TNX_GLOBAL("MLinExpr"), *cells);
    count_fused(path);
    return expr;
}

// The variables of x as the cells of x._toexpr() scaled in place by
// `factor` (a cell is left as it is for 1.0): coefficient factor * 1.0,
// constant 0.0 + factor * 0.0.
tnx::VarTerms scaled_vars(double factor, tnx::FloatCache &floats) {
    if (factor == 1.0) return tnx::VarTerms(var_type(), 1.0, 0.0, floats);
    return tnx::VarTerms(var_type(), factor * 1.0, 0.0 + factor * 0.0, floats);
}

// An int, a float or a bool, not of a subclass, or a scalar of one of
// NumPy's own real types (what w[i] and w.sum() give): its conversion runs
// no code, where a subclass's __float__ could change the chain after its
// guard.
bool is_exact_number(py::handle obj) {
    return PyFloat_CheckExact(obj.ptr()) || PyLong_CheckExact(obj.ptr()) ||
           PyBool_Check(obj.ptr()) || tnx::is_numpy_real_scalar(obj.ptr());
}

// x * s or s * x for an exact number s, when x._toexpr() is full; x / s is
// x._toexpr() * (1.0 / float(s)).
std::optional<py::object> fused_scaling(py::handle self, py::handle other, bool divide = false) {
    if (!is_exact_number(other) || !chain_is_defined(self) || !expr_is_full(self))
        return std::nullopt;
    // The quotient's own kind test; the product's has been made.
    if (divide && !operand::is(Kind::Scalar, other)) return std::nullopt;
    const double factor =
        divide ? tnx::float_value(tnx::op_truediv(py::float_(1.0), tnx::as_float(other)))
               : tnx::float_value(other);
    py::object vararr = vararr_of(self);
    tnx::ObjectArrayView vars(vararr.ptr());
    tnx::FloatCache floats;
    return full_expression(FusedPath::MVarScaling,
                           tnx::map_items(linexpr_type(), vars, scaled_vars(factor, floats)));
}

// x + other or x - other, when x._toexpr() is full and other is an MVar
// or a full MLinExpr: the chain adds other's cells (the variables' with
// force_full, for an MVar; for a difference, -1.0 * other first) to
// x._toexpr(), x's term first.
std::optional<py::object> fused_sum(py::handle self, py::handle other, bool difference) {
    const bool other_mvar = is_defined_class_instance(other.ptr(), TNX_NAME("MVar"));
    if (!other_mvar && !is_defined_class_instance(other.ptr(), TNX_NAME("MLinExpr")))
        return std::nullopt;
    if (!chain_is_defined(self) || !expr_is_full(self)) return std::nullopt;
    py::object vararr = vararr_of(self);
    tnx::ObjectArrayView vars(vararr.ptr());
    tnx::FloatCache floats;
    const tnx::VarTerms left = scaled_vars(1.0, floats);
    if (!tnx::all_items(vars, left)) return std::nullopt;
    PyTypeObject *type = linexpr_type();
    if (other_mvar) {
        // -1.0 * other is other._toexpr() scaled: full only where its shape
        // keeps it so.
        if (difference && !expr_is_full(other)) return std::nullopt;
        py::object other_vararr = vararr_of(other);
        tnx::ObjectArrayView other_vars(other_vararr.ptr());
        const tnx::VarTerms right = scaled_vars(difference ? -1.0 : 1.0, floats);
        return full_expression(FusedPath::MVarSum,
                               tnx::sum_items(type, vars, left, other_vars, right));
    }
    if (cells::is_compact(other)) return std::nullopt;
    py::object learr = get_attr(other, TNX_NAME("_learr"));
    tnx::ObjectArrayView cells(learr.ptr());
    const tnx::LinearTerms right(type, difference ? std::optional<double>(-1.0) : std::nullopt,
                                 floats);
    return full_expression(FusedPath::MVarSum, tnx::sum_items(type, vars, left, cells, right));
}

// x * A or A * x for a numeric array A whose product with x is full: the
// object-array product makes cell by cell a Var times a number, the term
// number * var without constant.
std::optional<py::object> fused_array_product(py::handle self, py::handle other) {
    py::handle np = tnx::numpy();
    if (!Py_IS_TYPE(other.ptr(), reinterpret_cast<PyTypeObject *>(
                                     get_attr(np, TNX_NAME("ndarray")).ptr())) ||
        !chain_is_defined(self))
        return std::nullopt;
    py::object kind = get_attr(get_attr(other, TNX_NAME("dtype")), TNX_NAME("kind"));
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1 ||
        !std::strchr("biuf", static_cast<int>(PyUnicode_READ_CHAR(kind.ptr(), 0))))
        return std::nullopt;
    py::object vararr = vararr_of(self);
    tnx::ObjectArrayView vars(vararr.ptr());
    tnx::FloatCache floats;
    if (!tnx::all_items(vars, scaled_vars(1.0, floats))) return std::nullopt;
    py::object numbers = tnx::float64_array(other, "unsafe");
    tnx::TypedArrayView<double> values(numbers.ptr());
    return full_expression(FusedPath::MVarArrayProduct,
                           tnx::var_products(linexpr_type(), var_type(), vars, values));
}

// ---- products -----------------------------------------------------------------

py::object times_mvar(py::handle self, py::handle other) {
    return call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_from_mvar_times_mvar"), self, other);
}

py::object mvar_times(py::handle self, py::handle other) {
    return call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_from_mvar_times_mvar"), other, self);
}

// A product with an array: the linear expression's own product while the
// result's shape allows the compact form, else NumPy's object-array product
// of the variables, one LinExpr per element. The form is chosen by the
// shape of the array's data, and the product is that of the data: the
// array's own `*` may be another product (np.matrix's) or make an array of
// any shape (a subclass's __array_wrap__).
py::object times_ndarray(py::handle self, py::handle other, bool array_left) {
    py::object data = tnx::dense_data(other);
    py::handle lhs = array_left ? data : self, rhs = array_left ? self : data;
    py::object result_shape =
        call(TNX_GLOBAL("_broadcast_shapes"), get_attr(lhs, TNX_NAME("shape")),
             get_attr(rhs, TNX_NAME("shape")));
    if (allows_compact(result_shape)) {
        py::object expr = as_expr(self);
        return array_left ? tnx::op_mul(data, expr) : tnx::op_mul(expr, data);
    }
    if (auto fused = fused_array_product(self, data)) return *fused;
    py::object vararr = vararr_of(self);
    py::object arr = array_left ? tnx::op_mul(data, vararr) : tnx::op_mul(vararr, data);
    return call(TNX_GLOBAL("MLinExpr"), arr);
}

// A scalar product scales one fresh expression in place.
py::object times_scalar(py::handle self, py::handle other) {
    if (auto fused = fused_scaling(self, other)) return *fused;
    py::object expr = as_expr(self);
    return own(PyNumber_InPlaceMultiply(expr.ptr(), other.ptr()));
}

const Rule kMul[] = {
    {{Kind::MVar}, times_mvar},
    {{Kind::NdArray}, [](py::handle s, py::handle o) { return times_ndarray(s, o, false); }},
    {{Kind::Scalar}, times_scalar},
};

const Rule kRMul[] = {
    {{Kind::MVar}, mvar_times},
    {{Kind::NdArray}, [](py::handle s, py::handle o) { return times_ndarray(s, o, true); }},
    {{Kind::Scalar}, times_scalar},
};

// ---- quotients and powers ---------------------------------------------------------

py::object divided_by_vars(py::handle self, py::handle other) {
    py::object denominator = mnlexpr_of(self);
    return own(PyNumber_TrueDivide(other.ptr(), denominator.ptr()));
}

py::object sparse_divided_by_vars(py::handle self, py::handle other) {
    py::object denominator = mnlexpr_of(self);
    py::object dense = tnx::dense_of_sparse(other);
    return own(PyNumber_TrueDivide(dense.ptr(), denominator.ptr()));
}

const Rule kRTrueDiv[] = {
    {{Kind::Scalar, Kind::NdArray, Kind::Var, Kind::LinExpr, Kind::QuadExpr, Kind::NLExpr},
     divided_by_vars},
    {{Kind::Sparse}, sparse_divided_by_vars},
};

py::object nl_power(py::handle self, py::handle other) {
    return own(PyNumber_Power(mnlexpr_of(self).ptr(), other.ptr(), Py_None));
}

py::object power_ndarray(py::handle self, py::handle exponent) {
    // The square is laid out by the exponent's shape: it is read as its data.
    py::object other = tnx::dense_data(exponent);
    if (!tnx::equals(get_attr(other, TNX_NAME("size")), 1) ||
        !operand::is_real_two(call_method(other, TNX_NAME("item"))))
        return nl_power(self, other);
    py::object shape = call(TNX_GLOBAL("_broadcast_shapes"), get_attr(self, TNX_NAME("shape")),
                            get_attr(other, TNX_NAME("shape")));
    py::object base = call_method(self, TNX_NAME("reshape"), shape);
    return own(PyNumber_Multiply(base.ptr(), base.ptr()));
}

py::object power_scalar(py::handle self, py::handle other) {
    if (!tnx::compare(other, py::float_(2.0), Py_EQ)) return nl_power(self, other);
    return own(PyNumber_Multiply(self.ptr(), self.ptr()));
}

const Rule kPow[] = {
    {{Kind::NdArray}, power_ndarray},
    {{Kind::Scalar}, power_scalar},
    {{Kind::Var, Kind::LinExpr, Kind::QuadExpr, Kind::NLExpr, Kind::MVar, Kind::MLinExpr,
      Kind::MQuadExpr},
     nl_power},
};

const Rule kRPow[] = {
    {{Kind::Var, Kind::LinExpr, Kind::QuadExpr, Kind::NLExpr, Kind::NdArray, Kind::Scalar},
     [](py::handle self, py::handle other) {
         py::object exponent = mnlexpr_of(self);
         return own(PyNumber_Power(other.ptr(), exponent.ptr(), Py_None));
     }},
};

// ---- matrix products ----------------------------------------------------------------

[[noreturn]] py::object not_enough_dimensions(py::handle, py::handle) {
    tnx::raise(PyExc_ValueError, "Input operand does not have enough dimensions");
}

const Rule kMatmul[] = {
    {{Kind::NdArray, Kind::Sparse},
     [](py::handle self, py::handle other) {
         py::object method = get_attr(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_matmul_left"));
         return method(py::arg("x") = self, py::arg("A") = other);
     }},
    {{Kind::MVar},
     [](py::handle self, py::handle other) {
         return own(PyNumber_MatrixMultiply(as_expr(self).ptr(), other.ptr()));
     }},
    {{Kind::Scalar}, not_enough_dimensions},
};

const Rule kRMatmul[] = {
    {{Kind::NdArray, Kind::Sparse},
     [](py::handle self, py::handle other) {
         py::object method = get_attr(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_matmul_right"));
         return method(py::arg("A") = other, py::arg("x") = self);
     }},
    {{Kind::Scalar}, not_enough_dimensions},
};

}  // namespace

py::object toexpr(PyObject *const *args) {
    return call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_mvar"), args[0]);
}

py::object add(PyObject *const *args) {
    if (auto fused = fused_sum(args[0], args[1], false)) return *fused;
    return own(PyNumber_Add(as_expr(args[0]).ptr(), args[1]));
}

py::object radd(PyObject *const *args) {
    return own(PyNumber_Add(args[1], as_expr(args[0]).ptr()));
}

py::object sub(PyObject *const *args) {
    if (auto fused = fused_sum(args[0], args[1], true)) return *fused;
    return own(PyNumber_Subtract(as_expr(args[0]).ptr(), args[1]));
}

py::object rsub(PyObject *const *args) {
    return own(PyNumber_Subtract(args[1], as_expr(args[0]).ptr()));
}

py::object mul(PyObject *const *args) {
    tnx::numpy();
    return operand::dispatch(kMul, args[0], args[1], [](py::handle self, py::handle other) {
        return own(PyNumber_Multiply(as_expr(self).ptr(), other.ptr()));
    });
}

py::object rmul(PyObject *const *args) {
    tnx::numpy();
    return operand::dispatch(kRMul, args[0], args[1], [](py::handle self, py::handle other) {
        return own(PyNumber_Multiply(other.ptr(), as_expr(self).ptr()));
    });
}

py::object truediv(PyObject *const *args) {
    if (auto fused = fused_scaling(args[0], args[1], true)) return *fused;
    return own(PyNumber_TrueDivide(as_expr(args[0]).ptr(), args[1]));
}

py::object rtruediv(PyObject *const *args) {
    tnx::numpy();
    tnx::scipy_sparse();
    return operand::dispatch(kRTrueDiv, args[0], args[1]);
}

py::object neg(PyObject *const *args) {
    py::object minus_one = py::int_(-1);
    return own(PyNumber_Multiply(args[0], minus_one.ptr()));
}

py::object pos(PyObject *const *args) { return tnx::hold(args[0]); }

py::object pow(PyObject *const *args) {
    tnx::numpy();
    return operand::dispatch(kPow, args[0], args[1]);
}

py::object rpow(PyObject *const *args) {
    tnx::numpy();
    return operand::dispatch(kRPow, args[0], args[1]);
}

py::object matmul(PyObject *const *args) {
    tnx::numpy();
    tnx::scipy_sparse();
    return operand::dispatch(kMatmul, args[0], args[1]);
}

py::object rmatmul(PyObject *const *args) {
    tnx::numpy();
    tnx::scipy_sparse();
    return operand::dispatch(kRMatmul, args[0], args[1]);
}

py::object nl(PyObject *const *args) { return mnlexpr_of(args[0]); }

// The sum in full form: the result cells that MLinExpr._zeros_full gives
// take their terms (coefficient 1.0, one float object for all) in the order
// in which NumPy's reducing iterator visits the variables, each list made
// once at its final length.
py::object sum(PyObject *const *args) {
    py::handle self = args[0], axis = args[1];
    py::object vararr = vararr_of(self);
    const std::vector<tnx::Index> axes = tnx::sum_axes(axis, get_attr(vararr, TNX_NAME("ndim")));
    tnx::ObjectArrayView vars(vararr.ptr());
    const tnx::ReductionPlan plan = tnx::plan_reduction(vars.shape(), vars.strides(), axes);
    py::object out = call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("_zeros_full"),
                                 tnx::shape_tuple(plan.result_shape));
    py::object learr = get_attr(out, TNX_NAME("_learr"));
    tnx::ObjectArrayView cells(learr.ptr());
    // As MLinExpr.sum checks the cells it is given.
    if (cells.size() != tnx::shape_size(plan.result_shape)) tnx::raise_bare(PyExc_AssertionError);
    py::object one = py::float_(1.0);
    tnx::sum_terms(linexpr_type(), cells.span(), [&](auto &&visit) {
        tnx::walk_reduction(plan, vars,
                            [&](PyObject *var, tnx::Index pos) { visit(one.ptr(), var, pos); });
    });
    return out;
}

}  // namespace arrayexpr::mvar
