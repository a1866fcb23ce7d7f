// MLinExpr: indexing and item assignment.
//
// Both work on the full form (a compact expression is converted in place
// first). Indexing wraps NumPy's result: a view shares its parent's cells,
// any other result gets cells of its own. Assignment never replaces a cell
// object: it writes into the selected LinExpr cells, so views and other
// holders of a cell see the new value. Every check of the value and of the
// selected cells comes before the first cell is written, so a refused value
// leaves the expression as it was.
#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/item_assign.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/broadcast.h"
#include "cells/cell_build.h"
#include "cells/nucleus_cells.h"
#include "runtime/lazy_modules.h"
#include "runtime/raise_errors.h"
#include "mlinexpr.h"

namespace arrayexpr::mlinexpr {

using operand::Kind;
using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::hold;
using tnx::Index;
using tnx::ObjectArrayView;
using tnx::own;

namespace {

// self._learr[obj] as an array of self's own cells.
py::object select_cells(py::handle self, py::handle obj) {
    return item_assign::select_cells(learr_of(self), obj);
}

std::vector<Index> dims_of(py::handle obj) {
    return tnx::index_list_from_object(get_attr(obj, TNX_NAME("shape")).ptr());
}

// TypeError unless every cell is a LinExpr.
void check_cells(const ObjectArrayView &cells, PyTypeObject *type) {
    for (PyObject *cell : cells) tnx::linexpr_cell(cell, type);
}

TnxLinExprObject *cell_at(const char *item, PyTypeObject *type) {
    return tnx::linexpr_cell(ObjectArrayView::cell(item), type);
}

}  // namespace

// ---- indexing ------------------------------------------------------------------------

py::object getitem(PyObject *const *args) {
    py::handle self = args[0], obj = args[1];
    tnx::numpy();
    call_method(self, TNX_NAME("_convert_to_full"));
    py::object learr = learr_of(self);
    py::object selected = own(PyObject_GetItem(learr.ptr(), obj.ptr()));
    py::object cls = TNX_GLOBAL("MLinExpr");
    if (tnx::is_instance(selected, linexpr_class()))
        return call(cls, tnx::wrap_0d(selected.ptr()));
    py::object result = call(cls, selected);
    // Only a view of the parent's element array may share its cells. NumPy
    // gives some new arrays of advanced indexing a base of their own
    // (e[:, [0, 2]]), so the base alone does not tell a view.
    if (!tnx::may_share_memory(selected.ptr(), learr.ptr()))
        result = call_method(result, TNX_NAME("copy"));
    return result;
}

// ---- item assignment: dispatch -----------------------------------------------------------

namespace {

void assign_linexpr(py::handle self, py::handle obj, py::handle value) {
    call_method(self, TNX_NAME("_setitem_linexpr"), obj, value);
}

void assign_var(py::handle self, py::handle obj, py::handle value) {
    call_method(self, TNX_NAME("_setitem_linexpr"), obj, call(linexpr_class(), value));
}

void assign_iaddable(py::handle self, py::handle obj, py::handle value) {
    call_method(self, TNX_NAME("_setitem_iaddable"), obj, value);
}

constexpr char kSetitemMLinExpr[] = "_setitem_mlinexpr";

// Any other value is assigned as numbers, through the in-place addition.
const item_assign::Rule kAssign[] = {
    {{Kind::LinExpr}, assign_linexpr},
    {{Kind::Var}, assign_var},
    {{Kind::MVar, Kind::NdArray}, assign_iaddable},
    {{Kind::MLinExpr}, item_assign::assign_full<kSetitemMLinExpr>},
    {{Kind::Scalar}, assign_iaddable},
};

}  // namespace

py::object setitem(PyObject *const *args) {
    return item_assign::setitem(kAssign, assign_iaddable, "MLinExpr", args[0], args[1], args[2]);
}

// ---- item assignment: one expression ---------------------------------------------------

py::object setitem_linexpr(PyObject *const *args) {
    py::handle self = args[0], obj = args[1], value = args[2];
    PyTypeObject *type = linexpr_type();
    tnx::numpy();
    const TnxLinExprObject *source = tnx::linexpr_cell(value.ptr(), type);
    py::object selected = select_cells(self, obj);
    ObjectArrayView cells(selected.ptr());
    check_cells(cells, type);
    for (PyObject *borrowed : cells) {
        // The value itself may be one of the selected cells: it stays as it is.
        if (borrowed == value.ptr()) continue;
        py::object cell = hold(borrowed);
        tnx::assign_terms(reinterpret_cast<TnxLinExprObject *>(cell.ptr()), source);
    }
    return hold(self.ptr());
}

// ---- item assignment: an expression array -----------------------------------------------

py::object setitem_mlinexpr(PyObject *const *args) {
    py::handle self = args[0], obj = args[1], value = args[2];
    PyTypeObject *type = linexpr_type();
    tnx::numpy();
    py::object selected = select_cells(self, obj);
    if (tnx::truth(call(TNX_GLOBAL("_all_refs_match"), selected, learr_of(value))))
        return py::none();  // every cell would be written onto itself
    // The value is read from a flattened copy: a value that shares cells with
    // the selection (an overlapping slice of self) reads as it was before the
    // first write, and each copied cell holds its whole expression in its
    // lists, so the written cells get cont_ref None.
    py::object copy = call_method(value, TNX_NAME("copy"));
    call_method(copy, TNX_NAME("_flatten"));
    py::object copied = learr_of(copy);
    ObjectArrayView targets(selected.ptr());
    ObjectArrayView sources(copied.ptr());
    tnx::check_broadcast_into(targets.shape(), sources.shape());
    check_cells(targets, type);
    check_cells(sources, type);
    // C order: of a cell named twice by the index, the last write stays.
    tnx::broadcast_walk(targets, sources, [&](char *target, char *source) {
        tnx::assign_terms(cell_at(target, type), cell_at(source, type));
    });
    return py::none();
}

// ---- item assignment: through the in-place addition -------------------------------------

namespace {

// The checks that `+=` would make of a value only once it has started
// writing, made before the selected cells are cleared: the value broadcasts
// into the selection, an array casts safely to float64.
using Precheck = void (*)(std::span<const Index> target, py::handle value);

struct PrecheckRule {
    operand::Kinds kinds;
    Precheck check;
};

void check_variables(std::span<const Index> target, py::handle value) {
    tnx::check_broadcast_into(target, dims_of(value));
}

// Complex, object and string arrays are refused with NumPy's own TypeError.
void check_array(std::span<const Index> target, py::handle value) {
    tnx::check_broadcast_into(target, dims_of(value));
    get_attr(value, TNX_NAME("astype"))(tnx::numpy().attr("float64"), py::arg("casting") = "safe",
                                        py::arg("copy") = false);
}

void check_scalar(std::span<const Index>, py::handle) {}

const PrecheckRule kPrechecks[] = {
    {{Kind::MVar}, check_variables},
    {{Kind::NdArray}, check_array},
    {{Kind::Scalar}, check_scalar},
};

// The selection as `+=` may add into it: an index that names a cell several
// times would have the value added into that cell once per occurrence, so
// every occurrence but the last (the one NumPy's assignment keeps) is
// replaced by a scratch cell in a copy of the selection.
py::object without_repeats(py::handle selected, PyTypeObject *type) {
    ObjectArrayView cells(selected.ptr());
    std::vector<std::pair<std::uintptr_t, Index>> seen;
    seen.reserve(static_cast<size_t>(cells.size()));
    for (auto cell = cells.begin(); cell != cells.end(); ++cell)
        seen.emplace_back(reinterpret_cast<std::uintptr_t>(*cell), cell.position());
    std::sort(seen.begin(), seen.end());
    std::vector<Index> repeated;
    for (size_t k = 0; k + 1 < seen.size(); ++k)
        if (seen[k].first == seen[k + 1].first) repeated.push_back(seen[k].second);
    if (repeated.empty()) return hold(selected.ptr());
    py::object distinct = call_method(selected, TNX_NAME("copy"));
    ObjectArrayView slots(distinct.ptr(), true);
    std::span<PyObject *> span = slots.span();
    for (Index pos : repeated) ObjectArrayView::replace(span[pos], tnx::new_linexpr(type).ptr());
    return distinct;
}

}  // namespace

py::object setitem_iaddable(PyObject *const *args) {
    py::handle self = args[0], obj = args[1];
    // An array is read once, as its data: what the checks fit into the
    // selection is what `+=` adds.
    py::object value = operand::matrix_data(args[2]);
    PyTypeObject *type = linexpr_type();
    py::object learr = learr_of(self);
    py::object selected = select_cells(self, obj);
    const std::vector<Index> target = dims_of(selected);
    // The value is already its data: the match hands it on unchanged.
    const PrecheckRule *rule = operand::first_match<PrecheckRule>(kPrechecks, value).rule;
    if (!rule)
        tnx::raise(PyExc_TypeError,
                   "_setitem_iaddable takes an MVar, an ndarray or a number, not '%s'",
                   Py_TYPE(value.ptr())->tp_name);
    rule->check(target, value);
    if (tnx::shape_size(target) == 0) return py::none();
    check_cells(ObjectArrayView(selected.ptr()), type);
    if (!tnx::may_share_memory(selected.ptr(), learr.ptr()))
        selected = without_repeats(selected, type);
    py::object sub = call(TNX_GLOBAL("MLinExpr"), selected);
    py::object iadd = get_attr(sub, TNX_NAME("__iadd__"));  // before anything is cleared
    call_method(sub, TNX_NAME("clear"));
    py::object result = call(iadd, value);
    // The value must have gone into the cells themselves.
    require(result.is(sub));
    return py::none();
}

}  // namespace arrayexpr::mlinexpr
