// MNLExpr: indexing, item assignment and sums over axes.
//
// Indexing hands out self's own cells when NumPy's result is a view of the
// element array (or one cell), and copies of them otherwise, so that what
// shares cells with self is exactly what changes with it. Item assignment
// gives the selected cells new trees and never replaces a cell object.
#include <algorithm>
#include <vector>

#include "arrayexpr/class_bodies.h"
#include "arrays/reduction_walk.h"
#include "arrays/sum_axes.h"
#include "runtime/lazy_modules.h"
#include "mnlexpr.h"

namespace arrayexpr::mnlexpr {

using tnx::call;
using tnx::get_attr;
using tnx::hold;
using tnx::Index;
using tnx::ObjectArrayView;
using tnx::own;

namespace {

// What indexing the element array selected, as an array of cells: NumPy
// hands out a single selected element itself, whatever it holds.
py::object selected_cells(py::handle nlearr, py::handle obj, bool &single) {
    py::object sub = own(PyObject_GetItem(nlearr.ptr(), obj.ptr()));
    single = !tnx::is_instance(sub, get_attr(tnx::numpy(), TNX_NAME("ndarray")));
    return single ? tnx::wrap_0d(sub.ptr()) : sub;
}

}  // namespace

// ---- indexing ------------------------------------------------------------------------

py::object getitem(PyObject *const *args) {
    py::handle self = args[0], obj = args[1];
    tnx::numpy();
    py::object nlearr = nlearr_of(self);
    bool single;
    py::object sub = selected_cells(nlearr, obj, single);
    if (single) return new_mnlexpr(sub);
    // NumPy gives some new arrays of advanced indexing a base of their own
    // (f[:, [0, 2]]): only a view of the element array shares its cells.
    if (tnx::may_share_memory(sub.ptr(), nlearr.ptr())) return new_mnlexpr(sub);
    const py::object copy = get_attr(TNX_GLOBAL("NLExpr"), TNX_NAME("copy"));
    return new_mnlexpr(map_cells(sub, [&](const py::object &cell) { return call(copy, cell); }));
}

// ---- item assignment ------------------------------------------------------------------

py::object setitem(PyObject *const *args) {
    py::handle self = args[0], obj = args[1], value = args[2];
    tnx::numpy();
    py::object nlearr = nlearr_of(self);
    bool single;
    py::object selected = selected_cells(nlearr, obj, single);
    const std::optional<py::object> trees = operand_trees(self, value, true);
    if (!trees) {
        py::object text = own(PyObject_Format(value.ptr(), nullptr));
        tnx::raise(PyExc_ValueError, "Cannot assign %U to MNLExpr", text.ptr());
    }
    // Every new tree exists before the first cell changes: a value that reads
    // self (f[1:] = f[:-1]) gives the trees the cells held before.
    ObjectArrayView cells(selected.ptr()), sources(trees->ptr());
    tnx::check_broadcast_into(cells.shape(), sources.shape());
    // C order: a cell that the index names twice keeps the tree written last.
    tnx::broadcast_walk(cells, sources, [&](char *cell_item, char *tree_item) {
        py::object cell = hold(ObjectArrayView::cell(cell_item));
        tnx::set_attr(cell, TNX_NAME("_root"), hold(ObjectArrayView::cell(tree_item)));
    });
    return py::none();
}

// ---- sums -------------------------------------------------------------------------------

// Each result cell is NLExpr._from_plus over the cells summed into it, in the
// order NumPy's reducing iterator visits them; the element array is only read.
py::object sum(PyObject *const *args) {
    py::handle self = args[0], axis = args[1];
    tnx::numpy();
    py::object nlearr = nlearr_of(self);
    const std::vector<Index> axes = tnx::sum_axes(axis, get_attr(nlearr, TNX_NAME("ndim")));
    ObjectArrayView cells(nlearr.ptr());
    const tnx::ReductionPlan plan = tnx::plan_reduction(cells.shape(), cells.strides(), axes);
    const Index count = tnx::shape_size(plan.result_shape);
    // The summands of each result cell, gathered into tuples of their final
    // length, which hold them while the sums are made.
    std::vector<Index> filled(static_cast<size_t>(count), 0);
    tnx::walk_reduction(plan, cells, [&](PyObject *, Index pos) { ++filled[pos]; });
    std::vector<py::object> summands;
    summands.reserve(static_cast<size_t>(count));
    for (Index n : filled) summands.push_back(own(PyTuple_New(n)));
    std::fill(filled.begin(), filled.end(), 0);
    tnx::walk_reduction(plan, cells, [&](PyObject *cell, Index pos) {
        PyTuple_SET_ITEM(summands[pos].ptr(), filled[pos]++, Py_NewRef(cell));
    });
    const py::object nlexpr = TNX_GLOBAL("NLExpr");
    const py::object plus = get_attr(nlexpr, TNX_NAME("_from_plus"));
    const bool own_builder = tree_layer_as_bound();
    // The builder reads an NLExpr cell's tree as it is; any other summand
    // it converts, which may run code.
    auto all_nlexpr = [&](py::handle tuple) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(tuple.ptr()); ++k)
            if (!exact_nlexpr(PyTuple_GET_ITEM(tuple.ptr(), k), nlexpr)) return false;
        return true;
    };
    py::object result = tnx::new_object_array(plan.result_shape);
    ObjectArrayView slots(result.ptr(), true);
    for (Index pos = 0; pos < count; ++pos) {
        py::object total = paused_if(own_builder && all_nlexpr(summands[pos]), [&] {
            return own(PyObject_Call(plus.ptr(), summands[pos].ptr(), nullptr));
        });
        summands[pos] = py::object();
        slots.set(pos, total.ptr());
    }
    return new_mnlexpr(result);
}

}  // namespace arrayexpr::mnlexpr
