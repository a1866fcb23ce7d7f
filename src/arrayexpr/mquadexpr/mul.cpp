// MQuadExpr: element-wise multiplication, division and powers, and the
// scaling kernels behind them.
//
// Numbers, arrays and sparse matrices scale an expression: a compact one in
// its linear part and the values of its one merged part, a full one cell by
// cell. Products with variables or expressions, quotients by them or by the
// quadratic array, and every power leave the class: they are handed to the
// nonlinear form of self, MNLExpr._from_mquadexpr(self).
#include <array>
#include <cstring>
#include <vector>

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/expr_operators.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/broadcast.h"
#include "arrays/sparse_views.h"
#include "cells/cell_products.h"
#include "cells/quad_cells.h"
#include "runtime/lazy_modules.h"
#include "mquadexpr.h"

namespace arrayexpr::mquadexpr {

using operand::Kind;
using operand::Rule;
using tnx::call_method;
using tnx::get_attr;
using tnx::hold;
using tnx::Index;
using tnx::ObjectArrayView;

namespace {

constexpr operand::Kinds kExpressions = {Kind::Var,  Kind::LinExpr,  Kind::QuadExpr,
                                         Kind::NLExpr, Kind::MVar, Kind::MLinExpr,
                                         Kind::MQuadExpr};

// Any operand of these kinds is a variable or an expression, so multiplying or dividing by it
// cannot stay quadratic and is passed to the nonlinear form of self.
bool is_expression(py::handle other) { return operand::is_any(kExpressions, other); }

// The one multiplier of an array that a compact expression is scaled by.
double single_factor(py::handle array) {
    // NumPy's item() returns the one element as a Python scalar and raises ValueError when the
    // array holds more than one, so the compact kernels scale every part by a single number.
    return tnx::float_value(call_method(array, TNX_NAME("item")));
}

// Q.data *= factor on the matrix of a part.
void scale_part(py::handle Q, double factor) {
    // Scales the stored entries of Q in place, so x^T Q y becomes factor * x^T Q y; a caller that
    // must leave self unchanged passes a copied matrix.
    py::object data = get_attr(Q, TNX_NAME("data"));
    tnx::op_imul(data, py::float_(factor));
}

// The in-place product is stored back because an in-place operator may return a different object
// than the one it was applied to.
void scale_ndle(py::handle self, py::handle factor) {
    py::object scaled = tnx::op_imul(ndle_of(self), factor);
    tnx::set_attr(self, TNX_NAME("_ndle"), scaled);
}

// ---- operator tables ------------------------------------------------------------------

constexpr char kMulCompactNdarray[] = "_mul_compact_ndarray";
// Member names that forward<> looks up on self at call time, so a subclass that overrides them is
// the one called.
constexpr char kMulFullNdarray[] = "_mul_full_ndarray";
constexpr char kImulCompactNdarray[] = "_imul_compact_ndarray";
constexpr char kImulCompactScalar[] = "_imul_compact_scalar";
constexpr char kImulFullNdarray[] = "_imul_full_ndarray";
constexpr char kImulFullScalar[] = "_imul_full_scalar";

// res = self.copy(); res *= float(other).
py::object scaled_copy(py::handle self, py::handle other) {
    // The operand is converted before the copy is made, so a value that float() refuses raises
    // before any copy exists. For other = 2, the copy is multiplied in place by 2.0 through imul
    // and the *_scalar kernel of its form.
    py::object factor = tnx::as_float(other);
    return tnx::op_imul(call_method(self, TNX_NAME("copy")), factor);
}

// A sparse multiplier is made dense and then takes the same kernel as an array.
const Rule kMulCompact[] = {
    {{Kind::NdArray}, operand::forward<kMulCompactNdarray>},
    {{Kind::Sparse}, operand::forward_dense<kMulCompactNdarray>},
    {{Kind::Scalar}, scaled_copy},
};
const Rule kMulFull[] = {
    {{Kind::NdArray}, operand::forward<kMulFullNdarray>},
    {{Kind::Sparse}, operand::forward_dense<kMulFullNdarray>},
    {{Kind::Scalar}, scaled_copy},
};

const Rule kImulCompact[] = {
    {{Kind::NdArray}, operand::forward<kImulCompactNdarray>},
    {{Kind::Sparse}, operand::forward_dense<kImulCompactNdarray>},
    {{Kind::Scalar}, operand::forward<kImulCompactScalar>},
};
const Rule kImulFull[] = {
    {{Kind::NdArray}, operand::forward<kImulFullNdarray>},
    {{Kind::Sparse}, operand::forward_dense<kImulFullNdarray>},
    {{Kind::Scalar}, operand::forward<kImulFullScalar>},
};

// For other * self: numbers and arrays commute with the expression, so they reuse self * other,
// while expressions become MNLExpr(self) on the right of other.
const Rule kRmul[] = {
    {kExpressions, expr_ops::nonlinear_times_self<nonlinear>},
    {{Kind::NdArray, Kind::Sparse, Kind::Scalar}, expr_ops::times_self},
};

// Dividing by a number or an array multiplies by its reciprocal; dividing by any expression
// becomes a nonlinear quotient.
const Rule kTruediv[] = {
    {{Kind::NdArray}, expr_ops::times_reciprocal},
    {{Kind::Sparse}, expr_ops::times_dense_reciprocal},
    {{Kind::Scalar}, expr_ops::times_scalar_reciprocal},
    {kExpressions, expr_ops::nonlinear_quotient<nonlinear>},
};

}  // namespace

// ---- operators ----------------------------------------------------------------------------

py::object mul(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    tnx::scipy_sparse();
    // Expressions are sorted out before the form dispatch, because the compact and full tables
    // hold only numeric operands.
    if (is_expression(other)) return tnx::op_mul(nonlinear(self), other);
    return dispatch_by_form(kMulCompact, kMulFull, self, other);
}

py::object rmul(PyObject *const *args) {
    tnx::numpy();
    tnx::scipy_sparse();
    return operand::dispatch(kRmul, args[0], args[1]);
}

py::object imul(PyObject *const *args) {
    return dispatch_by_form(kImulCompact, kImulFull, args[0], args[1]);
}

py::object truediv(PyObject *const *args) {
    tnx::numpy();
    tnx::scipy_sparse();
    return operand::dispatch(kTruediv, args[0], args[1]);
}

// Every exponent goes to the nonlinear form, 2 and 1 included.
py::object power(PyObject *const *args) { return tnx::op_pow(nonlinear(args[0]), args[1]); }

// ---- scaling by a number ---------------------------------------------------------------------

py::object imul_compact_scalar(PyObject *const *args) {
    py::handle self = args[0];
    // Converted before anything changes, so a refused factor scales nothing.
    const double factor = tnx::float_value(args[1]);
    scale_ndle(self, py::float_(factor));
    // _extract_xQy first merges the parts into one, so a single scale covers the whole quadratic
    // form; Q is None when there are no parts, and then only the linear part is scaled.
    auto [x, Q, y] = tnx::unpack<3>(call_method(self, TNX_NAME("_extract_xQy")));
    if (!Q.is_none()) scale_part(Q, factor);
    return hold(self.ptr());
}

py::object imul_full_scalar(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    const double factor = tnx::float_value(args[1]);
    scale_ndle(self, py::float_(factor));
    py::object qearr = qearr_of(self);
    ObjectArrayView cells(qearr.ptr());
    PyTypeObject *type = quadexpr_type(), *linear = linexpr_type();
    tnx::FloatCache floats;
    // Each cell is scaled in place, so every array that shares these cells sees the new
    // coefficients.
    for (PyObject *cell : cells) tnx::scale_quadexpr(type, linear, cell, factor, floats);
    return hold(self.ptr());
}

// ---- scaling by an array ------------------------------------------------------------------------

py::object imul_compact_ndarray(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    py::object other = tnx::dense_data(args[1]);
    // The linear part takes the whole array, so it decides the broadcasting; the quadratic part
    // can only take the one element that item() returns.
    scale_ndle(self, other);
    // Only an expression without elements takes a multiplier without entries.
    if (!has_elements(other)) return hold(self.ptr());
    // For other = np.array([[2.0]]), factor is 2.0, and each entry of the merged Q is doubled.
    const double factor = single_factor(other);
    auto [x, Q, y] = tnx::unpack<3>(call_method(self, TNX_NAME("_extract_xQy")));
    if (!Q.is_none()) scale_part(Q, factor);
    return hold(self.ptr());
}

py::object imul_full_ndarray(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    // The multiplier is read once: what fits the cells is what scales them.
    py::object other = tnx::dense_data(args[1]);
    scale_ndle(self, other);
    py::object qearr = qearr_of(self);
    ObjectArrayView cells(qearr.ptr());
    // Cells are changed in place, so the multiplier has to broadcast into their shape; a shape
    // that would make the result larger is refused.
    tnx::check_broadcast_into(cells.shape(), dims_of(other));
    // Safe casting accepts integer and boolean multipliers and refuses values that do not cast to
    // float64 without loss.
    py::object factors = tnx::float64_array(other, "safe");
    tnx::TypedArrayView<double> factor_view(factors.ptr());
    const std::vector<Index> strides =
        tnx::broadcast_strides(factor_view.shape(), factor_view.strides(), cells.shape());
    PyTypeObject *type = quadexpr_type(), *linear = linexpr_type();
    tnx::FloatCache floats;
    tnx::walk_c_order<2>(cells.shape(), {cells.data(), factor_view.data()},
                         {cells.strides(), std::span<const Index>(strides)},
                         [&](const std::array<char *, 2> &p) {
                             double f;
                             // memcpy reads the double without assuming that p[1] is aligned.
                             std::memcpy(&f, p[1], sizeof f);
                             tnx::scale_quadexpr(type, linear, ObjectArrayView::cell(p[0]), f,
                                                 floats);
                         });
    return hold(self.ptr());
}

py::object mul_compact_ndarray(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    py::object other = tnx::dense_data(args[1]);
    py::object ndle = tnx::op_mul(ndle_of(self), other);
    // The product can have more elements than a compact expression allows. For example, a scalar
    // expression times an array of shape (3,) gives shape (3,), so self is converted to full form
    // in place and the full kernel builds the result.
    if (!module_allows_compact(get_attr(ndle, TNX_NAME("shape")))) {
        call_method(self, TNX_NAME("_convert_to_full"));
        return call_method(self, TNX_NAME("_mul_full_ndarray"), other);
    }
    // A product without elements holds no part.
    if (!has_elements(ndle)) return new_compact(py::list(), ndle);
    const double factor = single_factor(other);
    // The parts are copied, so scaling their matrices leaves the parts of self unchanged; each
    // part is scaled on its own, without merging.
    py::object parts = call_method(self, TNX_NAME("_copy_quadparts"));
    for (py::handle part : parts) scale_part(tnx::item_at(part, 1), factor);
    return new_compact(parts, ndle);
}

py::object mul_full_ndarray(PyObject *const *args) {
    py::handle self = args[0];
    py::handle np = tnx::numpy();
    py::object other = tnx::dense_data(args[1]);
    py::object ndle = tnx::op_mul(ndle_of(self), other);
    py::object qearr = qearr_of(self);
    py::object kind = get_attr(get_attr(other, TNX_NAME("dtype")), TNX_NAME("kind"));
    // For an object multiplier, NumPy multiplies cell by element; a result that is not an ndarray
    // (a 0-d case) is wrapped again as a 0-d array.
    if (PyUnicode_CompareWithASCIIString(kind.ptr(), "O") == 0) {
        // Objects multiply the cells as they are, through NumPy.
        py::object product = tnx::op_mul(qearr, other);
        if (!operand::is(Kind::NdArray, product)) product = tnx::wrap_0d(product.ptr());
        return new_full(product, ndle);
    }
    py::object factors = tnx::float64_array(other, "safe");
    const std::vector<Index> shape = dims_of(ndle);
    py::object shape_obj = tnx::shape_tuple(shape);
    // Both sides are broadcast to the product's shape. ascontiguousarray puts the factors in C
    // order, so factor r lines up with cell r and output slot r.
    py::object cells_b = np.attr("broadcast_to")(qearr, shape_obj);
    py::object factors_b =
        np.attr("ascontiguousarray")(np.attr("broadcast_to")(factors, shape_obj));
    const ObjectArrayView cell_view(cells_b.ptr());
    const tnx::QuadCells cells(cell_view, quadexpr_type(), linexpr_type());
    const tnx::ValuesView values(factors_b, "multiplier");
    const tnx::Numbers numbers{values.values()};
    py::object out = tnx::new_object_array(shape);
    ObjectArrayView dest(out.ptr(), true);
    const std::span<PyObject *> slots = dest.span();
    tnx::CellMaker maker(linexpr_type(), quadexpr_type());
    const auto product = tnx::product_of(cells, numbers);
    tnx::GcPause pause;
    for (Index r = 0; r < cells.size(); ++r) {
        // Pairs cell r with number r only: each new cell is that cell's terms times its factor,
        // and a broadcast cell that appears in several places still yields a separate new cell for
        // each.
        auto pair = [r](auto &&f) { f(r, r); };
        py::object cell = maker.quadratic(pair, product);
        ObjectArrayView::replace(slots[static_cast<size_t>(r)], cell.ptr());
    }
    return new_full(out, ndle);
}

}  // namespace arrayexpr::mquadexpr
