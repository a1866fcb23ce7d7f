// MQuadExpr: the text form, cell upkeep (normalize, flatten, clear), sums
// over axes, and the values, constants and single element of an expression.
//
// A compact expression is evaluated with one read of each variable vector's
// values and one pass over its merged matrix; sums append the summands' term
// lists to the result cells in NumPy's visiting order.
#include <algorithm>
#include <utility>
#include <vector>

#include "arrayexpr/cell_arrays.h"
#include "arrayexpr/class_bodies.h"
#include "arrays/array_views.h"
#include "arrays/reduction_walk.h"
#include "arrays/sparse_ops.h"
#include "arrays/sum_axes.h"
#include "cells/cell_build.h"
#include "cells/nucleus_cells.h"
#include "runtime/lazy_modules.h"
#include "mquadexpr.h"

namespace arrayexpr::mquadexpr {

using tnx::call_method;
using tnx::get_attr;
using tnx::Index;
using tnx::ObjectArrayView;
using tnx::own;

namespace {

void check_quadexpr(PyObject *cell) { tnx::quadexpr_cell(cell, quadexpr_type()); }

// Whether two variable vectors lay out the very same cells (x @ Q @ x keeps
// one array behind both sides of its part).
bool same_variables(py::handle x, py::handle y) {
    py::object a = get_attr(x, TNX_NAME("_vararr")), b = get_attr(y, TNX_NAME("_vararr"));
    if (a.is(b)) return true;
    const ObjectArrayView va(a.ptr()), vb(b.ptr());
    return va.data() == vb.data() && std::ranges::equal(va.shape(), vb.shape()) &&
           std::ranges::equal(va.strides(), vb.strides());
}

}  // namespace

// ---- text form ----------------------------------------------------------------------

py::object repr(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    const auto [target, tag] = cells::printed_form(self, is_compact(self), TNX_NAME("_quadparts"));
    py::object ndle = ndle_of(self);
    if (mlinexpr::is_compact(ndle)) ndle = call_method(ndle, TNX_NAME("_to_full"));
    // Each element printed whole: its quadratic cell plus its linear cell.
    py::object elements = own(PyNumber_Add(qearr_of(target).ptr(), mlinexpr::learr_of(ndle).ptr()));
    if (!tnx::is_instance(elements, get_attr(tnx::numpy(), TNX_NAME("ndarray"))))
        elements = tnx::wrap_0d(elements.ptr());
    return cells::text_form("MQuadExpr", get_attr(target, TNX_NAME("shape")), tag, elements);
}

// ---- cell upkeep ----------------------------------------------------------------------

py::object normalize(PyObject *const *args) {
    py::handle self = args[0];
    call_method(ndle_of(self), TNX_NAME("_normalize"));
    if (!is_compact(self)) cells::for_each_cell(qearr_of(self), TNX_NAME("_normalize"),
                                                check_quadexpr);
    return py::none();
}

py::object flatten(PyObject *const *args) {
    py::handle self = args[0];
    if (!is_compact(self)) cells::for_each_cell(qearr_of(self), TNX_NAME("_flatten"), nullptr);
    return py::none();
}

py::object clear_quad_array(PyObject *const *args) {
    cells::for_each_cell(args[0], TNX_NAME("clear"), check_quadexpr);
    return py::none();
}

py::object clear(PyObject *const *args) {
    py::handle self = args[0];
    call_method(ndle_of(self), TNX_NAME("clear"));
    if (is_compact(self))
        tnx::set_attr(self, TNX_NAME("_quadparts"), py::list());
    else
        call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_clear_quad_array"), qearr_of(self));
    return py::none();
}

// ---- sums --------------------------------------------------------------------------------

py::object sum(PyObject *const *args) {
    py::handle self = args[0], axis = args[1];
    tnx::numpy();
    call_method(self, TNX_NAME("_convert_to_full"));
    py::object qearr = qearr_of(self);
    const std::vector<Index> axes = tnx::sum_axes(axis, get_attr(qearr, TNX_NAME("ndim")));
    const std::vector<Index> dims =
        tnx::index_list_from_object(get_attr(qearr, TNX_NAME("shape")).ptr());
    if (axes.size() != dims.size())
        tnx::raise(PyExc_ValueError, "%zu axis entries for an array of %zu dimensions",
                   axes.size(), dims.size());
    std::vector<Index> kept;
    for (size_t i = 0; i < dims.size(); ++i)
        if (axes[i] != -1) kept.push_back(dims[i]);
    py::tuple result_shape = tnx::shape_tuple(kept);

    py::object ndle_sum = call_method(ndle_of(self), TNX_NAME("sum"), axis);
    require(tnx::compare(get_attr(ndle_sum, TNX_NAME("shape")), result_shape, Py_EQ));
    py::object out = get_attr(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_from_mlinexpr"))(
        ndle_sum, py::arg("force_full") = true);
    call_method(self, TNX_NAME("_flatten"));

    // The term lists are read only now: flattening ran the cells' own code.
    ObjectArrayView summands(qearr.ptr());
    const tnx::ReductionPlan plan = tnx::plan_reduction(summands.shape(), summands.strides(), axes);
    py::object out_cells = qearr_of(out);
    ObjectArrayView results(out_cells.ptr());
    if (!std::equal(plan.result_shape.begin(), plan.result_shape.end(), results.shape().begin(),
                    results.shape().end()))
        tnx::raise(PyExc_ValueError, "sum of shape %S built into cells of shape %S",
                   result_shape.ptr(), get_attr(out_cells, TNX_NAME("shape")).ptr());
    const std::span<PyObject *> targets = results.span();
    PyTypeObject *type = quadexpr_type();
    tnx::walk_reduction(plan, summands, [&](PyObject *summand, Index pos) {
        TnxQuadExprObject *target = tnx::quadexpr_cell(ObjectArrayView::cell(targets[pos]), type);
        tnx::extend_terms(target, tnx::quadexpr_cell(summand, type));
    });
    return out;
}

// ---- values, constants and the single element -------------------------------------------

namespace {

// The solution values of variable vectors, each layout read once.
class SolutionValues {
public:
    py::object of(py::handle mvar) {
        for (auto &[vars, values] : read_)
            if (same_variables(vars, mvar)) return values;
        read_.emplace_back(tnx::hold(mvar.ptr()), get_attr(mvar, TNX_NAME("X")));
        return read_.back().second;
    }

private:
    std::vector<std::pair<py::object, py::object>> read_;
};

// The value of a compact linear part: its constants plus its merged part's
// rows times the values of its variables.
py::object compact_linear_value(py::handle ndle, SolutionValues &solution) {
    py::object value = call_method(mlinexpr::const_of(ndle), TNX_NAME("copy"));
    auto part = mlinexpr::merged_part(ndle);
    if (!part) return value;
    py::object products = tnx::csr_matvec((*part)[0], solution.of((*part)[1]));
    py::object rows = products.attr("reshape")(get_attr(value, TNX_NAME("shape")));
    return own(PyNumber_InPlaceAdd(value.ptr(), rows.ptr()));
}

}  // namespace

py::object get_value(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    if (is_compact(self)) {
        // x @ Q @ x holds its variables on both sides of its part and in its
        // linear part: their values are read once.
        SolutionValues solution;
        py::object ndle = ndle_of(self);
        py::object ret = mlinexpr::is_compact(ndle) ? compact_linear_value(ndle, solution)
                                                    : call_method(ndle, TNX_NAME("getValue"));
        auto [x, Q, y] = tnx::unpack<3>(call_method(self, TNX_NAME("_extract_xQy")));
        if (Q.is_none()) return ret;
        py::object x_values = solution.of(x);
        py::object y_values = solution.of(y);
        py::float_ quadratic(tnx::coo_bilinear(x_values, Q, y_values));
        return own(PyNumber_InPlaceAdd(ret.ptr(), quadratic.ptr()));
    }
    py::object ret = call_method(ndle_of(self), TNX_NAME("getValue"));
    py::object quadratic = cells::cell_numbers(qearr_of(self), TNX_NAME("getValue"));
    return own(PyNumber_InPlaceAdd(ret.ptr(), quadratic.ptr()));
}

py::object get_constant(PyObject *const *args) {
    return call_method(ndle_of(args[0]), TNX_NAME("getConstant"));
}

py::object item(PyObject *const *args) {
    py::handle self = args[0];
    if (is_compact(self))
        return call_method(call_method(self, TNX_NAME("_to_full")), TNX_NAME("item"));
    py::object cell = call_method(qearr_of(self), TNX_NAME("item"));
    py::object linear = call_method(ndle_of(self), TNX_NAME("item"));
    return own(PyNumber_Add(cell.ptr(), linear.ptr()));
}

}  // namespace arrayexpr::mquadexpr
