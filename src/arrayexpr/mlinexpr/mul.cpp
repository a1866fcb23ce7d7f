// MLinExpr: element-wise multiplication, powers, in-place scaling and
// division.
//
// Numbers, arrays and sparse matrices scale an expression. A compact one is
// scaled in its constant array and in the values of its one merged part,
// row by row, with every check made before either changes. A full one is
// scaled cell by cell on the LinExpr fields. Variables and linear
// expressions give quadratic arrays (MQuadExpr); everything beyond the
// square goes to MNLExpr.
#include <cstring>
#include <optional>

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/expr_operators.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/broadcast.h"
#include "arrays/sparse_build.h"
#include "arrays/sparse_ops.h"
#include "arrays/sparse_views.h"
#include "cells/cell_build.h"
#include "cells/cell_items.h"
#include "runtime/lazy_modules.h"
#include "runtime/raise_errors.h"
#include "mlinexpr.h"

namespace arrayexpr::mlinexpr {

using operand::dispatch;
using operand::Kind;
using operand::Rule;
using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::hold;
using tnx::Index;
using tnx::ObjectArrayView;

namespace {

py::object quadratic_times(py::handle full, py::handle other) {
    return call_method(full, TNX_NAME("_mul_full_mlinexpr_mvar"), other);
}

// The full form that a product with variables is formed from: a new full
// copy in the compact branch, self itself in the full one.
template <bool Compact>
py::object full_factor(py::handle self) {
    if constexpr (Compact) return call_method(self, TNX_NAME("_to_full"));
    return hold(self.ptr());
}

// MVar and MLinExpr operands go to the quadratic product as they are.
template <bool Compact>
py::object mul_linear(py::handle self, py::handle other) {
    return quadratic_times(full_factor<Compact>(self), other);
}

template <bool Compact>
py::object mul_var(py::handle self, py::handle other) {
    py::object tmp = full_factor<Compact>(self);
    return quadratic_times(tmp, call_method(TNX_GLOBAL("MVar"), TNX_NAME("fromlist"), other));
}

template <bool Compact>
py::object mul_linexpr(py::handle self, py::handle other) {
    py::object tmp = full_factor<Compact>(self);
    return quadratic_times(
        tmp, call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_linexpr"), other));
}

// The copy a full self makes of itself and scales by `factor`, built in one
// pass while that chain (copy, then *= through _imul_scalar) is the
// module's own: each cell copied, or for a factor other than 1.0 its scaled
// copy (coefficients factor * c, constant 0.0 + factor * c).
std::optional<py::object> fused_scaled_copy(py::handle self, double factor) {
    if (!is_defined_class_instance(self.ptr(), TNX_NAME("MLinExpr")) ||
        !chain_as_defined({TNX_NAME("_isscalar")},
                          {{TNX_NAME("MLinExpr"),
                            {TNX_NAME("_is_compact"), TNX_NAME("copy"), TNX_NAME("_copy_full"),
                             TNX_NAME("_convert_to_full"), TNX_NAME("__init__"),
                             TNX_NAME("__imul__"), TNX_NAME("_imul_scalar")}}}) ||
        is_compact(self))
        return std::nullopt;
    py::object learr = learr_of(self);
    ObjectArrayView cells(learr.ptr());
    PyTypeObject *type = linexpr_type();
    tnx::FloatCache floats;
    const tnx::LinearTerms terms(
        type, factor == 1.0 ? std::nullopt : std::optional<double>(factor), floats);
    std::optional<py::object> scaled = tnx::map_items(type, cells, terms);
    if (!scaled) return std::nullopt;
    py::object expr = call(TNX_GLOBAL("MLinExpr"), *scaled);
    count_fused(FusedPath::MLinExprScaledCopy);
    return expr;
}

// self.copy(), then *= float(other).
py::object scaled_copy(py::handle self, py::handle other) {
    py::object factor = tnx::as_float(other);
    if (auto fused = fused_scaled_copy(self, tnx::float_value(factor))) return *fused;
    return tnx::op_imul(call_method(self, TNX_NAME("copy")), factor);
}

constexpr char kMulCompactNdarray[] = "_mul_compact_ndarray";
constexpr char kMulNdarrayNumpy[] = "_mul_ndarray_numpy";

const Rule kMulCompact[] = {
    {{Kind::NdArray}, operand::forward<kMulCompactNdarray>},
    {{Kind::Sparse}, operand::forward_dense<kMulCompactNdarray>},
    {{Kind::MVar}, mul_linear<true>},
    {{Kind::Var}, mul_var<true>},
    {{Kind::LinExpr}, mul_linexpr<true>},
    {{Kind::MLinExpr}, mul_linear<true>},
    {{Kind::Scalar}, scaled_copy},
};

const Rule kMulFull[] = {
    {{Kind::NdArray}, operand::forward<kMulNdarrayNumpy>},
    {{Kind::Sparse}, operand::forward_dense<kMulNdarrayNumpy>},
    {{Kind::MVar}, mul_linear<false>},
    {{Kind::Var}, mul_var<false>},
    {{Kind::LinExpr}, mul_linexpr<false>},
    {{Kind::MLinExpr}, mul_linear<false>},
    {{Kind::Scalar}, scaled_copy},
};

const Rule kRmul[] = {
    {{Kind::QuadExpr, Kind::NLExpr}, expr_ops::nonlinear_times_self<nonlinear>},
    {{Kind::Var, Kind::LinExpr, Kind::MVar, Kind::MLinExpr, Kind::NdArray, Kind::Sparse,
      Kind::Scalar},
     expr_ops::times_self},
};

}  // namespace

// ---- multiplication ------------------------------------------------------------------

py::object mul(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    tnx::scipy_sparse();
    if (operand::is(Kind::QuadExpr, other) || operand::is(Kind::NLExpr, other))
        return tnx::op_mul(nonlinear(self), other);
    return dispatch_by_form(kMulCompact, kMulFull, self, other);
}

py::object rmul(PyObject *const *args) {
    tnx::numpy();
    tnx::scipy_sparse();
    return dispatch(kRmul, args[0], args[1]);
}

py::object mul_compact_ndarray(PyObject *const *args) {
    py::handle self = args[0];
    py::handle np = tnx::numpy();
    tnx::scipy_sparse();
    // Laid out by the factors' shape: they are read once, as their data.
    py::object other = tnx::dense_data(args[1]);
    py::object result_shape =
        call(TNX_GLOBAL("_broadcast_shapes"), shape_of(self), shape_of(other));
    if (!module_allows_compact(result_shape))
        return tnx::op_mul(call_method(self, TNX_NAME("_to_full")), other);
    py::object b = np.attr("array")(np.attr("broadcast_to")(const_of(self), result_shape));
    py::object retval = new_compact(TNX_GLOBAL("MLinExpr"), py::list(), b);
    const Index m = index_of(get_attr(b, TNX_NAME("size")));
    // A product without elements has no rows to hold terms.
    if (m > 0) {
        if (auto part = merged_part(self)) {
            auto &[A_self, x_self] = *part;
            const Index size = index_of(get_attr(other, TNX_NAME("size")));
            const Index rows = leading_rows(self);
            py::object A;
            if (size == 1 || size == rows) {
                A = A_self;  // _add_matmul_part keeps a copy of its own
            } else {
                require(rows == 1 && size > 1);
                A = tnx::csr_repeat_row(A_self, m);
            }
            py::object x = call(TNX_GLOBAL("MVar"), get_attr(x_self, TNX_NAME("_vararr")));
            call_method(retval, TNX_NAME("_add_matmul_part"), A, x);
        }
    }
    return tnx::op_imul(retval, other);
}

py::object mul_ndarray_numpy(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    py::object other = tnx::dense_data(args[1]);
    py::object out_shape = call(TNX_GLOBAL("_broadcast_shapes"), shape_of(self), shape_of(other));
    py::object factors = tnx::float64_array(other, "safe");
    const std::vector<Index> shape = tnx::shape_from_object(out_shape.ptr());
    // A product without elements is the empty expression of its shape.
    if (tnx::shape_size(shape) == 0)
        return call(TNX_GLOBAL("MLinExpr"), tnx::new_object_array(shape));
    py::object learr = learr_of(self);
    ObjectArrayView cells(learr.ptr());
    tnx::TypedArrayView<double> factor_view(factors.ptr());
    PyTypeObject *type = linexpr_type();
    tnx::FloatCache floats;
    py::object result = tnx::broadcast_build(cells, factor_view, [&](char *cell, char *factor) {
        py::object source = hold(ObjectArrayView::cell(cell));
        double f;
        std::memcpy(&f, factor, sizeof f);
        return tnx::scaled_linexpr(type, source.ptr(), f, floats);
    });
    return call(TNX_GLOBAL("MLinExpr"), result);
}

py::object mul_full_mlinexpr_mvar(PyObject *const *args) {
    py::handle self = args[0];
    py::object other = hold(args[1]);
    py::handle np = tnx::numpy();
    py::object arr;
    if (operand::is(Kind::MLinExpr, other)) {
        if (is_compact(other)) other = call_method(other, TNX_NAME("_to_full"));
        arr = learr_of(other);
    } else if (operand::is(Kind::MVar, other)) {
        arr = get_attr(other, TNX_NAME("_vararr"));
    } else {
        tnx::raise(PyExc_TypeError, "expected an MLinExpr or an MVar, got %.200s",
                   Py_TYPE(other.ptr())->tp_name);
    }
    py::object qearr = tnx::op_mul(learr_of(self), arr);
    if (operand::is(Kind::QuadExpr, qearr))
        return call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_from_quad_expr"), qearr);
    // Two 0-d operands whose product is some other single object.
    if (!operand::is(Kind::NdArray, qearr)) qearr = tnx::wrap_0d(qearr.ptr());
    py::object learr;
    // A product without elements is the empty quadratic array of its shape.
    if (tnx::equals(get_attr(qearr, TNX_NAME("size")), 0))
        learr = np.attr("empty")(shape_of(qearr), py::arg("dtype") = "object");
    else
        learr = call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("_split_lin_quad"), qearr);
    py::object ndle = call(TNX_GLOBAL("MLinExpr"), learr);
    return TNX_GLOBAL("MQuadExpr")(py::arg("qearr") = qearr, py::arg("ndle") = ndle);
}

// ---- powers ------------------------------------------------------------------------------

namespace {

py::object nonlinear_power(py::handle self, py::handle other) {
    return tnx::op_pow(nonlinear(self), other);
}

py::object square(py::handle base) { return tnx::op_mul(base, base); }

py::object power_scalar(py::handle self, py::handle other) {
    if (tnx::compare(other, py::float_(2.0), Py_EQ)) return square(self);
    return nonlinear_power(self, other);
}

py::object power_array(py::handle self, py::handle exponent) {
    // The square is laid out by the exponent's shape: it is read as its data.
    py::object other = tnx::dense_data(exponent);
    if (!tnx::equals(get_attr(other, TNX_NAME("size")), 1) ||
        !operand::is_real_two(call_method(other, TNX_NAME("item"))))
        return nonlinear_power(self, other);
    py::object self_shape = shape_of(self);
    py::object shape = call(TNX_GLOBAL("_broadcast_shapes"), self_shape, shape_of(other));
    if (tnx::compare(shape, self_shape, Py_EQ)) return square(self);
    py::object ones = tnx::numpy().attr("ones")(shape_of(other));
    return square(tnx::op_mul(self, ones));
}

const Rule kPow[] = {
    {{Kind::NdArray}, power_array},
    {{Kind::Scalar}, power_scalar},
    {{Kind::Var, Kind::LinExpr, Kind::QuadExpr, Kind::NLExpr, Kind::MVar, Kind::MLinExpr,
      Kind::MQuadExpr},
     nonlinear_power},
};

}  // namespace

py::object power(PyObject *const *args) {
    tnx::numpy();
    return dispatch(kPow, args[0], args[1]);
}

// ---- in-place scaling ----------------------------------------------------------------

namespace {

constexpr char kImulCompactNdarray[] = "_imul_compact_ndarray";
constexpr char kImulCompactSpmatrix[] = "_imul_compact_spmatrix";
constexpr char kImulNdarray[] = "_imul_ndarray";
constexpr char kImulFullSpmatrix[] = "_imul_full_spmatrix";
constexpr char kImulScalar[] = "_imul_scalar";

py::object imul_c_scalar(py::handle self, py::handle other) {
    return call_method(self, TNX_NAME("_imul_compact_scalar"), tnx::as_float(other));
}

const Rule kImulCompact[] = {
    {{Kind::NdArray}, operand::forward<kImulCompactNdarray>},
    {{Kind::Sparse}, operand::forward<kImulCompactSpmatrix>},
    {{Kind::Scalar}, imul_c_scalar},
};

const Rule kImulFull[] = {
    {{Kind::NdArray}, operand::forward<kImulNdarray>},
    {{Kind::Sparse}, operand::forward<kImulFullSpmatrix>},
    {{Kind::Scalar}, operand::forward<kImulScalar>},
};

// Scales a compact expression by `factors` (a float64 array that
// broadcasts to its shape without enlarging it, of one element or one per
// element): the constant array element-wise, and row i of its merged part
// by the i-th factor in C order. The parts are merged and everything is
// checked first (shapes, the constant array, the part's structure in
// either index width), so the two are scaled together or not at all.
void scale_compact(py::handle self, py::handle factors) {
    py::object constant = const_of(self);
    tnx::check_broadcast_into(tnx::shape_from_object(shape_of(constant).ptr()),
                              tnx::shape_from_object(shape_of(factors).ptr()));
    const auto part = merged_part(self);
    tnx::TypedArrayView<double> values(constant.ptr(), true);
    tnx::TypedArrayView<double> broadcast(factors.ptr());
    const tnx::ValuesView by_row(factors, "multiplier");
    std::optional<tnx::CsrView> A;
    if (part) {
        A.emplace((*part)[0], tnx::DataAccess::Writable);
        if (by_row.size() != 1 && by_row.size() != A->nrows())
            tnx::raise(PyExc_ValueError, "%zd multipliers for a part of %zd rows", by_row.size(),
                       A->nrows());
    }
    // From here on nothing runs Python code or fails. Factors of one per
    // element list them in the constants' C order (shapes of at most one
    // axis longer than 1).
    const std::span<const double> rows = by_row.values();
    if (values.c_contiguous() && (rows.size() == 1 || by_row.size() == values.size())) {
        const std::span<double> constants = values.span();
        if (rows.size() == 1)
            tnx::sparse::scale(constants, rows[0]);
        else
            for (size_t i = 0; i < constants.size(); ++i) constants[i] *= rows[i];
    } else {
        tnx::broadcast_walk(values, broadcast, [](char *value, char *factor) {
            double v, f;
            std::memcpy(&v, value, sizeof v);
            std::memcpy(&f, factor, sizeof f);
            v *= f;
            std::memcpy(value, &v, sizeof v);
        });
    }
    if (!A) return;
    A->visit_writable([&](const auto &m) {
        if (rows.size() == 1)
            tnx::sparse::scale(m.data, rows[0]);
        else
            tnx::sparse::scale_slices(m, rows);
    });
}

// Scales full-form cells in place, one at a time, sharing the float
// objects of equal coefficients.
struct CellScaling {
    PyTypeObject *type = linexpr_type();
    tnx::FloatCache floats;

    void operator()(PyObject *cell, double factor) {
        py::object held = hold(cell);
        tnx::scale_linexpr(type, held.ptr(), factor, floats);
    }
};

}  // namespace

py::object imul(PyObject *const *args) {
    return dispatch_by_form(kImulCompact, kImulFull, args[0], args[1]);
}

py::object imul_compact_scalar(PyObject *const *args) {
    py::handle self = args[0], value = args[1];
    const double factor = tnx::float_value(value);
    if (factor == 1.0) return hold(self.ptr());
    py::object factors = tnx::new_float64_array(std::span<const Index>{},
                                                [&](std::span<double> f) { f[0] = factor; });
    scale_compact(self, factors);
    return hold(self.ptr());
}

py::object imul_compact_ndarray(PyObject *const *args) {
    py::handle self = args[0];
    py::handle np = tnx::numpy();
    py::object arr = tnx::dense_data(args[1]);
    if (!tnx::truth(np.attr("all")(np.attr("isfinite")(arr)))) {
        py::object code = get_attr(TNX_GLOBAL("TNX"), TNX_NAME("ERROR_INVALID_ARGUMENT"));
        tnx::throw_tarnex_error(code, py::str("Multiplier is infinite or NaN"));
    }
    // NumPy's rule for `*=` into the float64 constant array.
    py::object factors = tnx::float64_array(arr, "same_kind");
    const Index m = leading_rows(self);
    const Index size = index_of(get_attr(factors, TNX_NAME("size")));
    tnx::check_broadcast_into(tnx::shape_from_object(shape_of(const_of(self)).ptr()),
                              tnx::shape_from_object(shape_of(factors).ptr()));
    require(m == 0 || size == 1 || size == m);
    scale_compact(self, factors);
    return hold(self.ptr());
}

py::object imul_compact_spmatrix(PyObject *const *args) {
    py::handle self = args[0], spmat = args[1];
    return call_method(self, TNX_NAME("_imul_compact_ndarray"), dense(spmat));
}

py::object imul_scalar(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    const double factor = tnx::float_value(other);
    if (factor == 1.0) return hold(self.ptr());
    py::object learr = learr_of(self);
    ObjectArrayView cells(learr.ptr());
    CellScaling scale;
    for (PyObject *cell : cells) scale(cell, factor);
    return hold(self.ptr());
}

py::object imul_ndarray(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    // The multiplier is read once: what fits the cells is what scales them.
    py::object other = tnx::dense_data(args[1]);
    py::object learr = learr_of(self);
    ObjectArrayView cells(learr.ptr());
    tnx::check_broadcast_into(cells.shape(), tnx::shape_from_object(shape_of(other).ptr()));
    // Nothing to scale; the multiplier still had to fit.
    if (cells.size() == 0) return hold(self.ptr());
    py::object factors = tnx::float64_array(other, "safe");
    tnx::TypedArrayView<double> factor_view(factors.ptr());
    CellScaling scale;
    tnx::broadcast_walk(cells, factor_view, [&](char *cell, char *factor) {
        double f;
        std::memcpy(&f, factor, sizeof f);
        scale(ObjectArrayView::cell(cell), f);
    });
    return hold(self.ptr());
}

py::object imul_full_spmatrix(PyObject *const *args) {
    py::handle self = args[0], spmat = args[1];
    return call_method(self, TNX_NAME("_imul_ndarray"), dense(spmat));
}

// ---- division ------------------------------------------------------------------------

namespace {

const Rule kTruediv[] = {
    {{Kind::NdArray}, expr_ops::times_reciprocal},
    {{Kind::Sparse}, expr_ops::times_dense_reciprocal},
    {{Kind::Var, Kind::LinExpr, Kind::QuadExpr, Kind::NLExpr, Kind::MVar, Kind::MLinExpr,
      Kind::MQuadExpr},
     expr_ops::nonlinear_quotient<nonlinear>},
    {{Kind::Scalar}, expr_ops::times_scalar_reciprocal},
};

}  // namespace

py::object truediv(PyObject *const *args) {
    tnx::numpy();
    tnx::scipy_sparse();
    return dispatch(kTruediv, args[0], args[1]);
}

}  // namespace arrayexpr::mlinexpr
