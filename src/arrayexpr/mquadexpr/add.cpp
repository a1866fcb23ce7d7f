// MQuadExpr: addition and in-place addition with their kernels (the
// subtraction, signs and comparisons are those of expr_operators.h).
//
// Linear operands go to the linear part's own operators; a quadratic operand
// adds its linear part there and its quadratic part here: as (copied) quad
// parts in the compact form, cell by cell in the full form, each new cell
// built once with its terms.
#include <array>
#include <unordered_set>
#include <vector>

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/expr_operators.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/broadcast.h"
#include "arrays/sparse_ops.h"
#include "cells/cell_build.h"
#include "cells/nucleus_cells.h"
#include "cells/quad_cells.h"
#include "runtime/lazy_modules.h"
#include "runtime/raise_errors.h"
#include "mquadexpr.h"

namespace arrayexpr::mquadexpr {

using expr_ops::copy_plus;
using operand::Kind;
using operand::Rule;
using tnx::call_method;
using tnx::get_attr;
using tnx::hold;
using tnx::Index;
using tnx::ObjectArrayView;

py::object nonlinear(py::handle self) {
    return call_method(TNX_GLOBAL("MNLExpr"), TNX_NAME("_from_mquadexpr"), self);
}

py::object broadcast_copies(py::handle source, std::span<const Index> shape) {
    ObjectArrayView src(source.ptr());
    tnx::check_broadcast_into(shape, src.shape());
    const std::vector<Index> strides = tnx::broadcast_strides(src.shape(), src.strides(), shape);
    py::object out = tnx::new_object_array(shape);
    ObjectArrayView dest(out.ptr(), true);
    const std::span<PyObject *> cells = dest.span();
    PyTypeObject *type = quadexpr_type(), *linear = linexpr_type();
    Index r = 0;
    tnx::walk_c_order<1>(shape, {src.data()}, {std::span<const Index>(strides)},
                         [&](const std::array<char *, 1> &p) {
                             py::object cell = hold(ObjectArrayView::cell(p[0]));
                             py::object copied = tnx::copy_quadexpr(type, linear, cell.ptr());
                             ObjectArrayView::replace(cells[r++], copied.ptr());
                         });
    return out;
}

namespace {

// ---- in-place addition --------------------------------------------------------------

py::object iadd_linear(py::handle self, py::handle other) {
    add_into_ndle(self, other);
    return hold(self.ptr());
}

// self += MQuadExpr._from_quad_expr(other), through this same operator.
py::object iadd_quadexpr(py::handle self, py::handle other) {
    py::object wrapped =
        call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_from_quad_expr"), other);
    return tnx::op_iadd(self, wrapped);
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
        {{Kind::Var, Kind::LinExpr, Kind::MLinExpr, Kind::NdArray}, iadd_linear},
        {{Kind::Sparse}, iadd_linear},
        {{Kind::QuadExpr}, iadd_quadexpr},
        {{Kind::MQuadExpr}, quadratic_array},
        {{Kind::Scalar}, iadd_linear},
    }};
}

constexpr auto kIaddCompact = iadd_rules(iadd_compact_kernel);
constexpr auto kIaddFull = iadd_rules(iadd_full_kernel);

// Whether any cell of `a` is a cell of `b` (object arrays).
bool any_cell_of(py::handle a, py::handle b) {
    const ObjectArrayView va(a.ptr()), vb(b.ptr());
    std::unordered_set<PyObject *> cells;
    cells.reserve(static_cast<size_t>(vb.size()));
    for (PyObject *cell : vb) cells.insert(cell);
    for (PyObject *cell : va)
        if (cells.count(cell)) return true;
    return false;
}

// Whether a full operand shares cells with a full target (the target
// itself, a view of it, one of its elements): adding it cell by cell would
// read cells already written.
bool shares_cells(py::handle self, py::handle other) {
    if (self.is(other)) return true;
    if (is_compact(other) || is_compact(self)) return false;
    if (any_cell_of(qearr_of(self), qearr_of(other))) return true;
    py::object a = ndle_of(self), b = ndle_of(other);
    if (a.is(b)) return true;
    if (mlinexpr::is_compact(a) || mlinexpr::is_compact(b)) return false;
    return any_cell_of(mlinexpr::learr_of(a), mlinexpr::learr_of(b));
}

}  // namespace

py::object iadd(PyObject *const *args) {
    return dispatch_by_form(kIaddCompact, kIaddFull, args[0], args[1]);
}

py::object iadd_compact_mquadexpr(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    add_into_ndle(self, ndle_of(other));
    if (is_compact(other)) {
        // An expression without elements holds no part.
        if (!has_elements(self)) return hold(self.ptr());
        if (auto part = merged_part(other)) {
            auto &[x, Q, y] = *part;
            // _add_quadpart keeps a copy of Q of its own.
            call_method(self, TNX_NAME("_add_quadpart"), call_method(x, TNX_NAME("copy")), Q,
                        call_method(y, TNX_NAME("copy")));
        }
    } else {
        call_method(self, TNX_NAME("_convert_to_full"));
        if (!has_elements(self)) return hold(self.ptr());
        py::object qe_this = call_method(qearr_of(self), TNX_NAME("item"));
        py::object qe_other = call_method(qearr_of(other), TNX_NAME("item"));
        if (qe_this.is(qe_other)) qe_other = call_method(qe_other, TNX_NAME("copy"));
        call_method(qe_this, TNX_NAME("add"), qe_other);
    }
    return hold(self.ptr());
}

py::object iadd_full_mquadexpr(PyObject *const *args) {
    py::handle self = args[0];
    py::object other = hold(args[1]);
    // A shared operand is read as it was before the first cell changed.
    if (shares_cells(self, other)) other = call_method(other, TNX_NAME("copy"));
    add_into_ndle(self, ndle_of(other));
    py::object qearr_other =
        is_compact(other) ? qearr_of(call_method(other, TNX_NAME("_to_full"))) : qearr_of(other);
    py::object qearr = qearr_of(self);
    ObjectArrayView lhs_cells(qearr.ptr()), rhs_source(qearr_other.ptr());
    // One cell of other may be added into several cells of self, never the
    // other way round.
    tnx::check_broadcast_into(lhs_cells.shape(), rhs_source.shape());
    const std::vector<Index> rhs_strides =
        tnx::broadcast_strides(rhs_source.shape(), rhs_source.strides(), lhs_cells.shape());
    PyTypeObject *type = quadexpr_type();
    tnx::walk_c_order<2>(lhs_cells.shape(), {lhs_cells.data(), rhs_source.data()},
                         {lhs_cells.strides(), std::span<const Index>(rhs_strides)},
                         [&](const std::array<char *, 2> &p) {
                             py::object lhs = hold(ObjectArrayView::cell(p[0]));
                             py::object rhs_cell = hold(ObjectArrayView::cell(p[1]));
                             tnx::quadexpr_cell(lhs.ptr(), type);
                             tnx::quadexpr_cell(rhs_cell.ptr(), type);
                             call_method(lhs, TNX_NAME("add"), rhs_cell);
                         });
    return hold(self.ptr());
}

// ---- addition -----------------------------------------------------------------------------

namespace {

py::object add_c_linear(py::handle self, py::handle other) {
    return call_method(self, TNX_NAME("_add_compact_mlinexpr"), other);
}
py::object add_f_linear(py::handle self, py::handle other) {
    return call_method(self, TNX_NAME("_add_full_mlinexpr"), other);
}
py::object add_c_quadratic(py::handle self, py::handle other) {
    return call_method(self, TNX_NAME("_add_compact_mquadexpr"), other);
}
py::object add_f_quadratic(py::handle self, py::handle other) {
    return call_method(self, TNX_NAME("_add_full_mquadexpr"), other);
}

constexpr std::array<Rule, 4> add_rules(operand::Handler linear, operand::Handler quadratic) {
    return {{
        {{Kind::MLinExpr, Kind::MVar, Kind::NdArray, Kind::Sparse}, linear},
        {{Kind::Scalar, Kind::Var, Kind::LinExpr, Kind::QuadExpr}, copy_plus},
        {{Kind::MQuadExpr}, quadratic},
    }};
}

constexpr auto kAddCompact = add_rules(add_c_linear, add_c_quadratic);
constexpr auto kAddFull = add_rules(add_f_linear, add_f_quadratic);

}  // namespace

py::object add(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    tnx::scipy_sparse();
    if (operand::is(Kind::NLExpr, other)) return tnx::op_add(nonlinear(self), other);
    return dispatch_by_form(kAddCompact, kAddFull, self, other);
}

py::object add_full_mlinexpr(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    py::object ndle = tnx::op_add(ndle_of(self), other);
    py::object qearr = broadcast_copies(qearr_of(self), dims_of(ndle));
    return new_full(qearr, ndle);
}

py::object add_compact_mlinexpr(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    py::object ndle = tnx::op_add(ndle_of(self), other);
    py::object shape = get_attr(ndle, TNX_NAME("shape"));
    if (module_allows_compact(shape)) {
        // A sum without elements holds no part.
        py::object parts = has_elements(ndle) ? call_method(self, TNX_NAME("_copy_quadparts"))
                                              : py::list();
        return new_compact(parts, ndle);
    }
    py::object qe_common = call_method(self, TNX_NAME("_extract_quadexpr"));
    py::object qearr = broadcast_copies(tnx::wrap_0d(qe_common.ptr()), dims_of(ndle));
    return new_full(qearr, ndle);
}

py::object add_full_mquadexpr(PyObject *const *args) {
    py::handle self = args[0];
    py::object other = hold(args[1]);
    if (is_compact(other)) other = call_method(other, TNX_NAME("_to_full"));
    py::object ndle = tnx::op_add(ndle_of(self), ndle_of(other));
    py::object left = qearr_of(self), right = qearr_of(other);
    ObjectArrayView a(left.ptr()), b(right.ptr());
    PyTypeObject *type = quadexpr_type(), *linear = linexpr_type();
    py::object qearr = tnx::broadcast_objects(a, b, [&](py::handle x, py::handle y) {
        return tnx::quadexpr_sum(type, linear, x.ptr(), y.ptr());
    });
    return new_full(qearr, ndle);
}

py::object add_compact_mquadexpr(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    if (!is_compact(other)) {
        py::object tmp = call_method(self, TNX_NAME("_to_full"));
        return call_method(tmp, TNX_NAME("_add_full_mquadexpr"), other);
    }
    py::object ndle = tnx::op_add(ndle_of(self), ndle_of(other));
    py::list incoming;
    if (has_elements(ndle)) {
        for (py::handle part : parts_of(self)) incoming.append(part);
        for (py::handle part : parts_of(other)) incoming.append(part);
    }
    if (incoming.empty()) return new_compact(py::list(), ndle);
    if (incoming.size() == 1) {
        auto [x, Q, y] = tnx::unpack<3>(incoming[0]);
        py::list parts;
        parts.append(py::make_tuple(call_method(x, TNX_NAME("copy")), tnx::coo_copy(Q),
                                    call_method(y, TNX_NAME("copy"))));
        return new_compact(parts, ndle);
    }
    py::object ret = new_compact(incoming, ndle);
    call_method(ret, TNX_NAME("_concat_quadparts"));
    return ret;
}

}  // namespace arrayexpr::mquadexpr
