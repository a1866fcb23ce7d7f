// The cell builders and sums, the reduction walk and the array helpers of the shared
// core, exposed for tests/test_core_cells.py and bench/bench_cells.py. The
// expression types are passed in by the caller, as the modules bind them.
#include <cstdint>
#include <span>
#include <vector>

#include "arrays/array_views.h"
#include "arrays/broadcast.h"
#include "arrays/reduction_walk.h"
#include "cells/cell_build.h"
#include "coretest.h"

namespace coretest {
namespace {

namespace py = pybind11;
using tnx::Index;

// A type whose instances hold at least `Layout`, the check a module makes
// when it binds the type at load.
template <typename Layout>
PyTypeObject *layout_type(py::handle type) {
    // A handle that is not a type object fails with TypeError before its memory is read as a
    // PyTypeObject; after that, tp_basicsize (the fixed size of each instance) must be at least
    // sizeof(Layout), so that every field of Layout fits inside an instance.
    if (!PyType_Check(type.ptr())) throw py::type_error("expected a type object");
    auto *t = reinterpret_cast<PyTypeObject *>(type.ptr());
    if (t->tp_basicsize < static_cast<Py_ssize_t>(sizeof(Layout)))
        throw py::value_error("instances of the type are smaller than the layout");
    return t;
}

// The bindings that build or change expression cells get their type through these two, so a type
// that is too small fails with ValueError before any cell is made or touched.
PyTypeObject *lin_type(py::handle type) { return layout_type<TnxLinExprObject>(type); }
PyTypeObject *quad_type(py::handle type) { return layout_type<TnxQuadExprObject>(type); }

// The message names both inputs, for example "coeffs and vars differ in length"; callers run these
// checks before they build anything.
void same_length(Index a, Index b, const char *what) {
    if (a != b) throw py::value_error(std::string(what) + " differ in length");
}

// A new object array of `shape`, cell k (C order) made by make(k).
template <typename Make>
py::object cells_like(std::span<const Index> shape, Make &&make) {
    // The array is allocated first and then filled in C order, so make receives k = 0 .. n-1; for
    // shape (2, 3), cell (1, 0) gets k = 3.
    py::object out = tnx::new_object_array(shape);
    tnx::ObjectArrayView(out.ptr(), true).fill(make);
    return out;
}

// LinExpr() for each of n cells: the constructor alone, for the benchmark.
py::object new_linexprs(py::handle type, Index n) {
    PyTypeObject *t = lin_type(type);
    // The index is ignored and every cell gets its own new_linexpr(t) result, so the time this
    // takes is spent on construction alone.
    return cells_like(std::vector<Index>{n}, [&](Index) { return tnx::new_linexpr(t); });
}

// coeff * var for each var of a C-contiguous array, in its shape.
py::object linexprs_one_term(py::handle type, py::handle vars, double coeff) {
    PyTypeObject *t = lin_type(type);
    // The input must be C-contiguous, so that span() lists its cells in the same C order that
    // cells_like uses for the output.
    tnx::ObjectArrayView in(vars.ptr());
    const std::span<PyObject *const> cells = in.span();
    tnx::FloatCache floats;
    // Cell k is built from a one-element slice of the inputs: one term coeff * cells[k] with
    // constant 0. All cells share one FloatCache for the whole call.
    return cells_like(in.shape(), [&](Index k) {
        return tnx::make_linexpr(t, 0.0, 1, tnx::same_coeff(coeff),
                                 tnx::vars_from(cells.subspan(k, 1)), floats);
    });
}

template <typename I>
py::object rows_as_cells(PyTypeObject *type, std::span<const double> constants, py::handle indptr,
                         py::handle indices, std::span<const double> data,
                         std::span<PyObject *const> vars) {
    tnx::TypedArrayView<I> ptr_view(indptr.ptr()), idx_view(indices.ptr());
    const std::span<const I> ptr = ptr_view.span(), idx = idx_view.span();
    const Index m = static_cast<Index>(constants.size());
    // The length check comes before ptr[0] and ptr[m] are read, so both exist even when constants
    // is empty (m = 0, indptr = [0]).
    same_length(static_cast<Index>(ptr.size()), m + 1, "indptr and constants + 1");
    same_length(static_cast<Index>(idx.size()), static_cast<Index>(data.size()),
                "indices and data");
    // ptr[m] may be smaller than the number of stored entries, and the entries after it are never
    // read.
    if (ptr[0] != 0 || static_cast<size_t>(ptr[m]) > idx.size())
        throw py::value_error("indptr does not span the stored entries");
    // Because ptr starts at 0, never decreases and ends at or before idx.size(), every row's begin
    // and length below are non-negative and stay within indices and data. Without this check,
    // ptr[i + 1] - ptr[i] would wrap around as a size_t.
    for (Index i = 0; i < m; ++i)
        if (ptr[i + 1] < ptr[i]) throw py::value_error("indptr decreases");
    tnx::FloatCache floats;
    return cells_like(std::vector<Index>{m}, [&](Index i) {
        // Example: constants [c0, c1], indptr [0, 2, 3], indices [0, 2, 1], data [1, 4, 5] gives
        // cell 0 = c0 + 1*vars[0] + 4*vars[2] and cell 1 = c1 + 5*vars[1].
        const size_t begin = ptr[i], n = ptr[i + 1] - ptr[i];
        return tnx::make_linexpr(type, constants[i], n, tnx::coeffs_from(data.subspan(begin, n)),
                                 tnx::GatherVars<I>(vars, idx.subspan(begin, n)), floats);
    });
}

// Cell i: constants[i] plus the terms of CSR row i over the variable vector.
py::object linexpr_rows(py::handle type, py::handle constants, py::handle indptr,
                        py::handle indices, py::handle data, py::handle vars) {
    PyTypeObject *t = lin_type(type);
    tnx::TypedArrayView<double> c(constants.ptr()), d(data.ptr());
    tnx::ObjectArrayView v(vars.ptr());
    // Only indptr's buffer format picks the width: int32 when it matches, otherwise the int64
    // path, which also views indices as int64.
    tnx::ArrayBuffer kind(indptr.ptr(), false);
    if (tnx::format_matches(kind.format(), kind.itemsize(), tnx::ItemKind::Int32))
        return rows_as_cells<std::int32_t>(t, c.span(), indptr, indices, d.span(), v.span());
    return rows_as_cells<std::int64_t>(t, c.span(), indptr, indices, d.span(), v.span());
}

// One QuadExpr: the quadratic terms and, in its linear part, the constant and
// the linear terms.
py::object quadexpr(py::handle qtype, py::handle ltype, py::handle coeffs, py::handle vars1,
                    py::handle vars2, double constant, py::handle lin_coeffs,
                    py::handle lin_vars) {
    PyTypeObject *qt = quad_type(qtype), *lt = lin_type(ltype);
    tnx::TypedArrayView<double> c(coeffs.ptr()), lc(lin_coeffs.ptr());
    tnx::ObjectArrayView v1(vars1.ptr()), v2(vars2.ptr()), lv(lin_vars.ptr());
    // Each quadratic term needs a coefficient and two variables, and each linear term a
    // coefficient and one variable, so all these lengths are checked before anything is built.
    same_length(c.size(), v1.size(), "coeffs and vars1");
    same_length(c.size(), v2.size(), "coeffs and vars2");
    same_length(lc.size(), lv.size(), "lin_coeffs and lin_vars");
    tnx::FloatCache floats;
    // The quadratic terms go in first; the linear part is then reached through the finished
    // QuadExpr, which uses lt as its layout.
    py::object q = tnx::make_quadexpr(qt, c.size(), tnx::coeffs_from(c.span()),
                                      tnx::vars_from(v1.span()), tnx::vars_from(v2.span()),
                                      floats);
    TnxLinExprObject *lin =
        tnx::quad_linear_part(reinterpret_cast<TnxQuadExprObject *>(q.ptr()), lt);
    tnx::set_linear_terms(lin, lc.size(), tnx::coeffs_from(lc.span()), tnx::vars_from(lv.span()),
                          floats);
    // The constant is written straight into the linear part's field once its terms are set.
    // Example: coeffs [2], vars1 [x], vars2 [y], constant 3, lin_coeffs [1], lin_vars [z] gives
    // 2*x*y + z + 3.
    lin->constant = constant;
    return q;
}

// Adds terms to an expression that already exists instead of making a new one. type is checked
// first, then whether cell fits it, and only then the lengths.
void extend_linear(py::handle type, py::handle cell, py::handle coeffs, py::handle vars) {
    TnxLinExprObject *e = tnx::linexpr_cell(cell.ptr(), lin_type(type));
    tnx::TypedArrayView<double> c(coeffs.ptr());
    tnx::ObjectArrayView v(vars.ptr());
    same_length(c.size(), v.size(), "coeffs and vars");
    tnx::FloatCache floats;
    tnx::extend_linear_terms(e, c.size(), tnx::coeffs_from(c.span()), tnx::vars_from(v.span()),
                             floats);
}

// Copies of every cell of an object array of any layout, in its shape.
template <typename Copy>
py::object copies(py::handle arr, Copy &&copy) {
    tnx::ObjectArrayView in(arr.ptr());
    // src advances once for each output cell, so output cell k gets the copy of the k-th cell the
    // iterator yields.
    auto src = in.begin();
    return cells_like(in.shape(), [&](Index) {
        py::object cell = tnx::hold(*src);  // held: making the copy may run code
        ++src;
        return copy(cell.ptr());
    });
}

py::object reduction_order(py::handle arr, py::handle axes) {
    tnx::ObjectArrayView cells(arr.ptr());
    // The plan uses the array's own strides, so the order of visits follows how the array is laid
    // out in memory.
    const tnx::ReductionPlan plan = tnx::plan_reduction(
        cells.shape(), cells.strides(), tnx::index_list_from_object(axes.ptr()));
    std::vector<std::pair<Index, py::object>> visits;
    tnx::walk_reduction(plan, cells, [&](PyObject *summand, Index pos) {
        // Each summand is held when it is recorded, so the returned pairs keep their own
        // references after the walk.
        visits.emplace_back(pos, tnx::hold(summand));
    });
    // The list is created at its final length and filled by index, one (result position, summand)
    // tuple per visit.
    py::list pairs(visits.size());
    for (size_t k = 0; k < visits.size(); ++k)
        pairs[k] = py::make_tuple(visits[k].first, visits[k].second);
    return py::make_tuple(tnx::shape_tuple(plan.result_shape), pairs);
}

}  // namespace

void register_cells(py::module_ &m) {
    m.def("new_linexprs", &new_linexprs, py::arg("type"), py::arg("n"));
    m.def("linexprs_one_term", &linexprs_one_term, py::arg("type"), py::arg("vars"),
          py::arg("coeff"));
    m.def("linexpr_rows", &linexpr_rows, py::arg("type"), py::arg("constants"),
          py::arg("indptr"), py::arg("indices"), py::arg("data"), py::arg("vars"));
    m.def("quadexpr", &quadexpr, py::arg("qtype"), py::arg("ltype"), py::arg("coeffs"),
          py::arg("vars1"), py::arg("vars2"), py::arg("constant"), py::arg("lin_coeffs"),
          py::arg("lin_vars"));
    // dst and src must both fit the same type t; the terms of src are added to dst.
    m.def("extend_linexpr", [](py::handle type, py::handle dst, py::handle src) {
        PyTypeObject *t = lin_type(type);
        tnx::extend_terms(tnx::linexpr_cell(dst.ptr(), t), tnx::linexpr_cell(src.ptr(), t));
    });
    m.def("extend_quadexpr", [](py::handle type, py::handle dst, py::handle src) {
        PyTypeObject *t = quad_type(type);
        tnx::extend_terms(tnx::quadexpr_cell(dst.ptr(), t), tnx::quadexpr_cell(src.ptr(), t));
    });
    m.def("append_linear_term", [](py::handle type, py::handle cell, double coeff,
                                   py::handle var) {
        tnx::append_linear_term(tnx::linexpr_cell(cell.ptr(), lin_type(type)), coeff, var.ptr());
    });
    m.def("append_quadratic_term", [](py::handle type, py::handle cell, double coeff,
                                      py::handle var1, py::handle var2) {
        tnx::append_quadratic_term(tnx::quadexpr_cell(cell.ptr(), quad_type(type)), coeff,
                                   var1.ptr(), var2.ptr());
    });
    m.def("extend_linear", &extend_linear, py::arg("type"), py::arg("cell"), py::arg("coeffs"),
          py::arg("vars"));
    m.def("assign_linexpr", [](py::handle type, py::handle dst, py::handle src) {
        PyTypeObject *t = lin_type(type);
        tnx::assign_terms(tnx::linexpr_cell(dst.ptr(), t), tnx::linexpr_cell(src.ptr(), t));
    });
    m.def("copy_linexprs", [](py::handle type, py::handle arr) {
        PyTypeObject *t = lin_type(type);
        return copies(arr, [&](PyObject *cell) { return tnx::copy_linexpr(t, cell); });
    });
    // A QuadExpr is copied together with its linear part, so both layouts are checked before the
    // first cell.
    m.def("copy_quadexprs", [](py::handle qtype, py::handle ltype, py::handle arr) {
        PyTypeObject *qt = quad_type(qtype), *lt = lin_type(ltype);
        return copies(arr, [&](PyObject *cell) { return tnx::copy_quadexpr(qt, lt, cell); });
    });
    m.def("sum_linexprs", [](py::handle type, py::handle results, py::handle summands,
                             py::handle positions) {
        PyTypeObject *t = lin_type(type);
        tnx::ObjectArrayView out(results.ptr());
        tnx::ObjectArrayView in(summands.ptr());
        const std::vector<Index> pos = tnx::index_list_from_object(positions.ptr());
        // There must be exactly one position for each summand. Example: summands [a, b, c] and
        // positions [0, 1, 0] add a and then c into results[0], and b into results[1].
        same_length(in.size(), static_cast<Index>(pos.size()), "summands and positions");
        // visit is called for k = 0 .. n-1 in order, which keeps the order in which terms are
        // added into each result fixed.
        tnx::sum_linexprs(t, out.span(), in.size(), [&](auto &&visit) {
            for (Index k = 0; k < in.size(); ++k) visit(in[k], pos[k]);
        });
    }, "Adds summands[k] into results[positions[k]], k in order.");
    m.def("wrap_0d", [](py::handle obj) { return tnx::wrap_0d(obj.ptr()); });
    m.def("reduction_order", &reduction_order, py::arg("arr"), py::arg("axes"),
          "(result shape, [(result position, summand), ...]) in visiting order.");
    m.def("check_broadcast_into", [](py::handle target, py::handle operand) {
        tnx::check_broadcast_into(tnx::shape_from_object(target.ptr()),
                                  tnx::shape_from_object(operand.ptr()));
    });
    m.def("may_share_memory", [](py::handle a, py::handle b) {
        return tnx::may_share_memory(a.ptr(), b.ptr());
    });
    m.def("object_span", [](py::handle arr) {
        tnx::ObjectArrayView view(arr.ptr());
        py::list cells;
        // Each element of the span goes through ObjectArrayView::cell before it is appended, so
        // the list holds what cell() returns for it.
        for (PyObject *cell : view.span())
            cells.append(py::handle(tnx::ObjectArrayView::cell(cell)));
        return cells;
    });
}

}  // namespace coretest
