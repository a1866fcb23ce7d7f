// MQuadExpr: the in-place addition and its two kernels.
//
// Linear operands go to the linear part's own +=; a quadratic operand adds
// its linear part there and its quadratic part here: as one more (copied)
// quad part in the compact form, cell into cell in the full form.
#include <array>

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/sparse_ops.h"
#include "cells/nucleus_cells.h"
#include "runtime/lazy_modules.h"
#include "mquadexpr.h"

namespace arrayexpr::mquadexpr {

using operand::Kind;
using operand::Rule;
using tnx::call_method;
using tnx::get_attr;
using tnx::ObjectArrayView;

namespace {

py::object iadd_linear(py::handle self, py::handle other) {
    add_into_ndle(self, other);
    return tnx::hold(self.ptr());
}

// self += MQuadExpr._from_quad_expr(other), through this same operator.
py::object iadd_quadexpr(py::handle self, py::handle other) {
    py::object wrapped =
        call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_from_quad_expr"), other);
    return tnx::own(PyNumber_InPlaceAdd(self.ptr(), wrapped.ptr()));
}

py::object iadd_compact_kernel(py::handle self, py::handle other) {
    return call_method(self, TNX_NAME("_iadd_compact_mquadexpr"), other);
}

py::object iadd_full_kernel(py::handle self, py::handle other) {
    return call_method(self, TNX_NAME("_iadd_full_mquadexpr"), other);
}

// The operand kinds in the order they are tried, with the kernel of the
// branch for a quadratic array; an MVar is not among them, so `q += x` falls
// back to `q + x`.
constexpr std::array<Rule, 6> iadd_rules(operand::Handler quadratic_array) {
    return {{
        {{Kind::Var, Kind::LinExpr, Kind::MLinExpr}, iadd_linear},
        {{Kind::NdArray}, iadd_linear},
        {{Kind::Sparse}, iadd_linear},
        {{Kind::QuadExpr}, iadd_quadexpr},
        {{Kind::MQuadExpr}, quadratic_array},
        {{Kind::Scalar}, iadd_linear},
    }};
}

constexpr auto kIaddCompact = iadd_rules(iadd_compact_kernel);
constexpr auto kIaddFull = iadd_rules(iadd_full_kernel);

}  // namespace

py::object iadd(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    tnx::scipy_sparse();
    if (takes_compact_branch(self)) return operand::dispatch(kIaddCompact, self, other);
    call_method(self, TNX_NAME("_convert_to_full"));
    return operand::dispatch(kIaddFull, self, other);
}

// ---- kernels ------------------------------------------------------------------------

py::object iadd_compact_mquadexpr(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    add_into_ndle(self, ndle_of(other));
    if (is_compact(other)) {
        if (auto part = merged_part(other)) {
            auto &[x, Q, y] = *part;
            call_method(self, TNX_NAME("_add_quadpart"), call_method(x, TNX_NAME("copy")),
                        tnx::coo_copy(Q), call_method(y, TNX_NAME("copy")));
        }
    } else {
        call_method(self, TNX_NAME("_convert_to_full"));
        py::object qe_this = call_method(qearr_of(self), TNX_NAME("item"));
        py::object qe_other = call_method(qearr_of(other), TNX_NAME("item"));
        call_method(qe_this, TNX_NAME("add"), qe_other);
    }
    return tnx::hold(self.ptr());
}

py::object iadd_full_mquadexpr(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    add_into_ndle(self, ndle_of(other));
    py::object qearr_other =
        is_compact(other) ? qearr_of(call_method(other, TNX_NAME("_to_full"))) : qearr_of(other);
    py::object qearr = qearr_of(self);
    // One cell of other may be added into several cells of self, never the
    // other way round.
    py::object rhs = tnx::numpy().attr("broadcast_to")(qearr_other,
                                                      get_attr(qearr, TNX_NAME("shape")));
    ObjectArrayView lhs_cells(qearr.ptr()), rhs_cells(rhs.ptr());
    PyTypeObject *type = quadexpr_type();
    tnx::walk_c_order<2>(lhs_cells.shape(), {lhs_cells.data(), rhs_cells.data()},
                         {lhs_cells.strides(), rhs_cells.strides()},
                         [&](const std::array<char *, 2> &p) {
                             py::object lhs = tnx::hold(ObjectArrayView::cell(p[0]));
                             py::object rhs_cell = tnx::hold(ObjectArrayView::cell(p[1]));
                             tnx::quadexpr_cell(lhs.ptr(), type);
                             tnx::quadexpr_cell(rhs_cell.ptr(), type);
                             call_method(lhs, TNX_NAME("add"), rhs_cell);
                         });
    return tnx::hold(self.ptr());
}

}  // namespace arrayexpr::mquadexpr
