// MQuadExpr: indexing and item assignment.
//
// Both work on the full form (a compact expression is converted in place
// first); the linear part goes through MLinExpr's own indexing and
// assignment with the same index. Indexing wraps NumPy's result: a view
// shares its parent's cells, any other result gets cells of its own.
// Assignment never replaces a cell object: it writes the term lists of the
// selected QuadExpr cells, so views and other holders of a cell see the new
// value.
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
#include "mquadexpr.h"

namespace arrayexpr::mquadexpr {

using operand::Kind;
using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::hold;
using tnx::Index;
using tnx::ObjectArrayView;
using tnx::own;

namespace {

bool is_quadexpr_cell(py::handle obj) { return operand::is(Kind::QuadExpr, obj); }

// self._qearr[obj] as an array of self's own cells.
py::object select_cells(py::handle self, py::handle obj) {
    return item_assign::select_cells(qearr_of(self), obj);
}

void check_cells(const ObjectArrayView &cells, PyTypeObject *type) {
    for (PyObject *cell : cells) tnx::quadexpr_cell(cell, type);
}

}  // namespace

// ---- indexing ----------------------------------------------------------------------------

py::object getitem(PyObject *const *args) {
    py::handle self = args[0], obj = args[1];
    tnx::numpy();
    call_method(self, TNX_NAME("_convert_to_full"));
    py::object ndle = own(PyObject_GetItem(ndle_of(self).ptr(), obj.ptr()));
    py::object qearr = qearr_of(self);
    py::object sub = own(PyObject_GetItem(qearr.ptr(), obj.ptr()));
    if (is_quadexpr_cell(sub)) return new_full(tnx::wrap_0d(sub.ptr()), ndle);
    py::object retval = new_full(sub, ndle);
    // Only a view of the parent's cell array may share its cells; NumPy gives
    // some results of advanced indexing a base of their own.
    if (!tnx::may_share_memory(sub.ptr(), qearr.ptr()))
        retval = call_method(retval, TNX_NAME("copy"));
    return retval;
}

// ---- item assignment ----------------------------------------------------------------------

namespace {

void assign_linear(py::handle self, py::handle obj, py::handle value) {
    call_method(self, TNX_NAME("_setitem_linear"), obj, value);
}

void assign_quadexpr(py::handle self, py::handle obj, py::handle value) {
    py::object wrapped =
        call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_from_quad_expr"), value);
    call_method(self, TNX_NAME("_setitem_mquadexpr"), obj, wrapped);
}

constexpr char kSetitemMQuadExpr[] = "_setitem_mquadexpr";

// Any other value is assigned as numbers, to the linear part.
const item_assign::Rule kAssign[] = {
    {{Kind::Var, Kind::LinExpr, Kind::MVar, Kind::MLinExpr, Kind::NdArray}, assign_linear},
    {{Kind::QuadExpr}, assign_quadexpr},
    {{Kind::MQuadExpr}, item_assign::assign_full<kSetitemMQuadExpr>},
    {{Kind::Scalar}, assign_linear},
};

}  // namespace

py::object setitem(PyObject *const *args) {
    return item_assign::setitem(kAssign, assign_linear, "MQuadExpr", args[0], args[1], args[2]);
}

py::object setitem_linear(PyObject *const *args) {
    py::handle self = args[0], obj = args[1], value = args[2];
    tnx::numpy();
    py::object selected = select_cells(self, obj);
    check_cells(ObjectArrayView(selected.ptr()), quadexpr_type());
    // The linear value goes in first: when it is refused, the quadratic
    // terms of the selection are still there.
    py::object ndle = ndle_of(self);
    tnx::check(PyObject_SetItem(ndle.ptr(), obj.ptr(), value.ptr()));
    call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_clear_quad_array"), selected);
    return py::none();
}

py::object setitem_mquadexpr(PyObject *const *args) {
    py::handle self = args[0], obj = args[1];
    py::object value = hold(args[2]);
    tnx::numpy();
    py::object value_ndle = ndle_of(value);
    py::object ndle = ndle_of(self);
    tnx::check(PyObject_SetItem(ndle.ptr(), obj.ptr(), value_ndle.ptr()));
    py::object selected = select_cells(self, obj);
    if (tnx::truth(call(TNX_GLOBAL("_all_refs_match"), selected, qearr_of(value))))
        return py::none();  // every cell would be written onto itself
    // The value is read from a flattened copy: one that shares cells with
    // the selection reads as it was before the first write.
    value = call_method(value, TNX_NAME("copy"));
    call_method(value, TNX_NAME("_flatten"));
    py::object sources = qearr_of(value);
    ObjectArrayView targets(selected.ptr()), source_view(sources.ptr());
    tnx::check_broadcast_into(targets.shape(), source_view.shape());
    PyTypeObject *type = quadexpr_type();
    check_cells(targets, type);
    check_cells(source_view, type);
    // C order: of a cell named twice by the index, the last write stays.
    tnx::broadcast_walk(targets, source_view, [&](char *target, char *source) {
        tnx::assign_quadratic_terms(tnx::quadexpr_cell(ObjectArrayView::cell(target), type),
                                    tnx::quadexpr_cell(ObjectArrayView::cell(source), type));
    });
    return py::none();
}

}  // namespace arrayexpr::mquadexpr
