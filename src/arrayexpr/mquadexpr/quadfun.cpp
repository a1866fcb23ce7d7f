// MQuadExpr: the quadratic function builder x @ Q @ y + c @ z + d.
//
// The linear part is made by MLinExpr's operators; the quadratic form goes
// into one copied COO part (compact) or into cells built from the stored
// entries of Q, column by column (full): a sparse Q is never made dense, and
// each cell holds the terms that NumPy's object products x @ Q @ y would
// give it, in their order, less the products with zero entries of a dense Q.
#include <vector>

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/broadcast.h"
#include "arrays/sparse_ops.h"
#include "arrays/sparse_views.h"
#include "cells/cell_products.h"
#include "kernels/matmul_plan.h"
#include "runtime/lazy_modules.h"
#include "mquadexpr.h"

namespace arrayexpr::mquadexpr {

using operand::Kind;
using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::Index;
using tnx::ObjectArrayView;

namespace {

Index size_of(py::handle obj) { return tnx::shape_size(dims_of(obj)); }

// For every position of `out` (C order), the C-order position of the
// element of an array of shape `src` that broadcasts there.
std::vector<Index> broadcast_positions(const std::vector<Index> &src,
                                       const std::vector<Index> &out) {
    const std::vector<Index> unit = tnx::c_strides(src, 1);
    const std::vector<Index> step = tnx::broadcast_strides(src, unit, out);
    const Index n = tnx::shape_size(out);
    std::vector<Index> positions(static_cast<size_t>(n));
    std::vector<Index> counter(out.size(), 0);
    Index current = 0;
    for (Index r = 0; r < n; ++r) {
        positions[static_cast<size_t>(r)] = current;
        for (size_t d = out.size(); d-- > 0;) {
            if (++counter[d] < out[d]) {
                current += step[d];
                break;
            }
            current -= step[d] * (out[d] - 1);
            counter[d] = 0;
        }
    }
    return positions;
}

// One term of a quadratic form: coeff * v1 * v2.
struct FormTerm {
    double coeff;
    PyObject *v1;
    PyObject *v2;
};

struct FormProduct {
    template <class Sink>
    double operator()(Sink &sink, const FormTerm &t, int) const {
        sink.quad(t.coeff, t.v1, t.v2);
        return 0.0;
    }
};

// The cells of x @ Q @ y broadcast to `shape`, from Qt, the CSR matrix of
// the transpose of Q (a column of Q per row, rows in ascending order).
template <class M>
py::object form_cells(const M &qt, const tnx::VarCells &xs, const tnx::VarCells &ys,
                      const tnx::MatmulPlan &first, const tnx::MatmulPlan &second,
                      const std::vector<Index> &positions, const std::vector<Index> &shape) {
    py::object out = tnx::new_object_array(shape);
    ObjectArrayView view(out.ptr(), true);
    const std::span<PyObject *> cells = view.span();
    tnx::CellMaker maker(linexpr_type(), quadexpr_type());
    const FormProduct product;
    tnx::GcPause pause;
    for (size_t r = 0; r < positions.size(); ++r) {
        const Index q = positions[r];
        const Index b2 = q / (second.m * second.n), i2 = (q / second.n) % second.m;
        const Index j2 = q % second.n;
        auto pairs = [&](auto &&f) {
            for (Index t = 0; t < second.k; ++t) {
                // Element a of x @ Q meets element yb of y.
                const Index a = second.left_block[b2] + i2 * second.k + t;
                const Index yb = second.right_block[b2] + j2 + t * second.n;
                const Index b1 = a / (first.m * first.n), i1 = (a / first.n) % first.m;
                const Index j1 = a % first.n;
                const Index x0 = first.left_block[b1] + i1 * first.k;
                for (Index e = qt.slice_begin(j1); e < qt.slice_end(j1); ++e)
                    f(FormTerm{qt.data[e], xs(x0 + static_cast<Index>(qt.indices[e])), ys(yb)},
                      0);
            }
        };
        py::object cell = maker.quadratic(pairs, product);
        ObjectArrayView::replace(cells[r], cell.ptr());
    }
    return out;
}

}  // namespace

py::object from_quadfun(PyObject *const *args) {
    py::handle cls = args[0], x = args[1], y = args[3], c = args[4], z = args[5], d = args[6];
    py::handle np = tnx::numpy();
    py::object Q = operand::matrix_data(args[2]);
    py::object quad_shape = mlinexpr::matmul_shape(
        mlinexpr::matmul_shape(get_attr(x, TNX_NAME("shape")), get_attr(Q, TNX_NAME("shape"))),
        get_attr(y, TNX_NAME("shape")));
    py::object ndle = call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("zeros"), quad_shape);
    if (!c.is_none()) {
        py::object linear = tnx::own(PyNumber_MatrixMultiply(c.ptr(), z.ptr()));
        ndle = tnx::op_add(ndle, linear);
    }
    if (!d.is_none()) ndle = tnx::op_add(ndle, d);
    py::object result_shape =
        call(TNX_GLOBAL("_broadcast_shapes"), quad_shape, get_attr(ndle, TNX_NAME("shape")));
    ndle = tnx::op_add(ndle, np.attr("zeros")(result_shape));
    const bool compact =
        tnx::truth(get_attr(cls, TNX_NAME("_keep_compact"))) &&
        tnx::truth(call_method(cls, TNX_NAME("_allows_compact"), result_shape));
    return call_method(cls,
                       compact ? TNX_NAME("_from_quadfun_compact") : TNX_NAME("_from_quadfun_full"),
                       x, Q, y, ndle);
}

py::object from_quadfun_compact(PyObject *const *args) {
    py::handle cls = args[0], x = args[1], y = args[3], ndle = args[4];
    tnx::numpy();
    tnx::scipy_sparse();
    py::object Q = operand::matrix_data(args[2]);
    py::list quadparts;
    // Variables without entries (x of shape (1, 0), say) give no quadratic
    // term; neither does a result without elements.
    if (size_of(x) > 0 && size_of(y) > 0 && size_of(ndle) > 0) {
        for (py::handle v : {x, y}) {
            const std::vector<Index> dims = dims_of(v);
            Index largest = 0;
            for (Index n : dims) largest = std::max(largest, n);
            require(tnx::shape_size(dims) == largest);  // a row, a column or a vector
        }
        py::object x1 = call(TNX_GLOBAL("MVar"),
                             call_method(get_attr(x, TNX_NAME("_vararr")), TNX_NAME("flatten")));
        // New arrays, which the part owns (to_coo_float64).
        py::object Q1 = tnx::to_coo_float64(Q);
        py::object y1 = call(TNX_GLOBAL("MVar"),
                             call_method(get_attr(y, TNX_NAME("_vararr")), TNX_NAME("flatten")));
        quadparts.append(py::make_tuple(x1, Q1, y1));
    }
    return cls(py::arg("quadparts") = quadparts, py::arg("ndle") = ndle);
}

py::object from_quadfun_full(PyObject *const *args) {
    py::handle cls = args[0], x = args[1], y = args[3], ndle = args[4];
    py::handle np = tnx::numpy();
    tnx::scipy_sparse();
    py::object xarr = get_attr(x, TNX_NAME("_vararr")), yarr = get_attr(y, TNX_NAME("_vararr"));
    const std::vector<Index> shape = dims_of(ndle);
    py::object Q = operand::matrix_data(args[2]);
    const std::vector<Index> q_dims = dims_of(Q);
    if (q_dims.size() != 2) {
        // Vectors and stacks of matrices: NumPy's object products.
        py::object product = tnx::own(PyNumber_MatrixMultiply(xarr.ptr(), Q.ptr()));
        product = tnx::own(PyNumber_MatrixMultiply(product.ptr(), yarr.ptr()));
        py::object qearr =
            tnx::op_add(np.attr("array")(product), np.attr("zeros")(tnx::shape_tuple(shape)));
        return cls(py::arg("qearr") = np.attr("asarray")(qearr), py::arg("ndle") = ndle);
    }
    const std::vector<Index> x_dims = dims_of(xarr), y_dims = dims_of(yarr);
    const tnx::MatmulPlan first =
        mlinexpr::matmul_plan(tnx::shape_tuple(x_dims), tnx::shape_tuple(q_dims));
    const tnx::MatmulPlan second =
        mlinexpr::matmul_plan(tnx::shape_tuple(first.result), tnx::shape_tuple(y_dims));
    const std::vector<Index> positions = broadcast_positions(second.result, shape);
    py::object qt = mlinexpr::transposed_rows(Q, true);
    const tnx::VarCells xs(xarr, TNX_GLOBAL("Var")), ys(yarr, TNX_GLOBAL("Var"));
    const tnx::CsrView view(qt);
    tnx::require_fit(first, xs.data(), tnx::sparse_operand(view, false));
    // The product x @ Q is the walk's own; of the second plan only y is read.
    const tnx::OperandData y_data = ys.data();
    tnx::require_fit(y_data.what, second.right, y_data.dims);
    py::object qearr = view.visit([&](const auto &m) {
        return form_cells(m, xs, ys, first, second, positions, shape);
    });
    return cls(py::arg("qearr") = qearr, py::arg("ndle") = ndle);
}

}  // namespace arrayexpr::mquadexpr
