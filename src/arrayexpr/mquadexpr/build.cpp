// MQuadExpr: the quad parts of the compact form (appending, merging, handing
// out, copying, expanding), conversion to the full form, copies, and the
// factories.
//
// Parts are merged lazily into one block-diagonal COO matrix, entries in
// stored order with explicit zeros and duplicates kept; a merged part is
// expanded into a QuadExpr straight from its index arrays. Full forms are
// built cell by cell in C++, never through a dense matrix.
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "arrayexpr/cell_arrays.h"
#include "arrayexpr/class_bodies.h"
#include "arrays/array_views.h"
#include "arrays/operand_fit.h"
#include "arrays/sparse_build.h"
#include "arrays/sparse_ops.h"
#include "arrays/sparse_views.h"
#include "cells/cell_build.h"
#include "runtime/lazy_modules.h"
#include "mquadexpr.h"

namespace arrayexpr::mquadexpr {

using cells::empty_objects;
using cells::NewCells;
using cells::normalized_shape;
using tnx::call;
using tnx::call_method;
using tnx::compare;
using tnx::get_attr;
using tnx::Index;
using tnx::item_at;
using tnx::ObjectArrayView;

// ---- quad parts -------------------------------------------------------------------

py::object add_quadpart(PyObject *const *args) {
    // The arguments follow the member-table signature "self, x, Q, y", so the matrix is args[2]
    // and y is args[3].
    py::handle self = args[0], x = args[1], y = args[3];
    // Called only for effect; the module handles returned here and by the next call are discarded.
    tnx::numpy();
    tnx::scipy_sparse();
    py::object Q = operand::matrix_data(args[2]);
    // x and y must be one-dimensional and Q two-dimensional, or a require fails and nothing is
    // appended.
    require(tnx::equals(get_attr(x, TNX_NAME("ndim")), 1));
    require(tnx::equals(get_attr(Q, TNX_NAME("ndim")), 2));
    require(tnx::equals(get_attr(y, TNX_NAME("ndim")), 1));
    // The sizes that count are those of the converted matrix.
    py::object coo = tnx::to_coo_float64(Q);
    py::object q_shape = get_attr(coo, TNX_NAME("shape"));
    // Rows of Q must match the length of x and columns the length of y; for example, x of shape
    // (3,) and y of shape (2,) accept only a 3 x 2 matrix.
    require(compare(item_at(q_shape, 0), item_at(get_attr(x, TNX_NAME("shape")), 0), Py_EQ));
    require(compare(item_at(q_shape, 1), item_at(get_attr(y, TNX_NAME("shape")), 0), Py_EQ));
    // An expression with no elements never gets a part, so its part list stays empty and
    // extraction yields nothing.
    require(compare(get_attr(self, TNX_NAME("size")), py::int_(0), Py_GT));
    // The converted COO matrix is stored, not the caller's Q, so every stored part holds float64
    // COO data.
    call_method(parts_of(self), TNX_NAME("append"), py::make_tuple(x, coo, y));
    return py::none();
}

py::object concat_quadparts(PyObject *const *args) {
    py::handle self = args[0];
    py::handle np = tnx::numpy();
    tnx::scipy_sparse();
    // With zero or one part there is nothing to merge, and the parts are left exactly as they are.
    if (part_count(self) < 2) return py::none();
    py::object parts = parts_of(self);
    py::list x_parts, y_parts;
    std::vector<py::object> q_parts;
    // The three passes keep the parts' order, so block i of the diagonal lines up with slice i of
    // the joined x and y; parts with x lengths 2 and 3 and Q blocks 2x4 and 3x1 give x_all of
    // length 5, a 5x5 Q_all and y_all of length 5.
    for (py::handle part : parts) x_parts.append(get_attr(item_at(part, 0), TNX_NAME("_vararr")));
    for (py::handle part : parts) q_parts.push_back(item_at(part, 1));
    for (py::handle part : parts) y_parts.append(get_attr(item_at(part, 2), TNX_NAME("_vararr")));
    py::object mvar = TNX_GLOBAL("MVar");
    py::object x_all = call(mvar, np.attr("concatenate")(x_parts));
    // Only handles are taken here; q_parts keeps the matrices alive while the block diagonal is
    // built.
    const std::vector<py::handle> blocks(q_parts.begin(), q_parts.end());
    py::object q_all = tnx::coo_block_diag(blocks);
    py::object y_all = call(mvar, np.attr("concatenate")(y_parts));
    // The list is emptied before the merged part is added back, so afterwards self holds exactly
    // one part; doing it the other way round would drop the merged part.
    tnx::set_attr(self, TNX_NAME("_quadparts"), py::list());
    // Going through _add_quadpart runs its shape checks and COO conversion again on the merged
    // triple.
    call_method(self, TNX_NAME("_add_quadpart"), x_all, q_all, y_all);
    return py::none();
}

py::object extract_xQy(PyObject *const *args) {
    py::handle self = args[0];
    // With no parts the caller gets three Nones instead of a triple.
    if (part_count(self) == 0) return py::make_tuple(py::none(), py::none(), py::none());
    call_method(self, TNX_NAME("_concat_quadparts"));
    // The stored tuple is returned, not a copy, so changes to its members reach self.
    return item_at(parts_of(self), 0);
}

py::object copy_quadparts(PyObject *const *args) {
    py::handle self = args[0];
    tnx::scipy_sparse();
    py::list copies;
    // Reading the merged part merges self's parts first; with no parts the result is an empty
    // list, otherwise it has one triple.
    if (auto part = merged_part(self)) {
        auto &[x, Q, y] = *part;
        // x and y go through their copy method and Q through coo_copy, so changing the returned
        // matrix data does not touch self's part.
        copies.append(py::make_tuple(call_method(x, TNX_NAME("copy")), tnx::coo_copy(Q),
                                     call_method(y, TNX_NAME("copy"))));
    }
    return copies;
}

namespace {

// The variables of a part's x or y as a C-contiguous vector.
py::object part_variables(py::handle mvar) {
    py::object vararr = get_attr(mvar, TNX_NAME("_vararr"));
    // A contiguous one-dimensional array is needed because the span read below is indexed directly
    // by the row and column numbers of Q.
    py::object flat = tnx::numpy().attr("ascontiguousarray")(vararr);
    if (!tnx::equals(get_attr(flat, TNX_NAME("ndim")), 1))
        tnx::raise(PyExc_ValueError, "quad part variables of shape %S, expected one dimension",
                   get_attr(vararr, TNX_NAME("shape")).ptr());
    return flat;
}

}  // namespace

py::object extract_quadexpr(PyObject *const *args) {
    py::handle self = args[0];
    PyTypeObject *type = quadexpr_type();
    auto part = merged_part(self);
    // A compact expression without parts stands for an all-zero expression, so an empty QuadExpr
    // is returned.
    if (!part) return tnx::new_quadexpr(type);
    auto &[x, Q, y] = *part;
    py::object x_vars = part_variables(x), y_vars = part_variables(y);
    ObjectArrayView x_view(x_vars.ptr()), y_view(y_vars.ptr());
    tnx::CooView q(Q);
    tnx::FloatCache floats;
    // The pause covers the whole build, including the creation of every term.
    tnx::GcPause pause;
    return q.visit([&](const auto &m) {
        using I = std::remove_const_t<typename decltype(m.row)::element_type>;
        // Stored entry k becomes the term data[k] * x[row[k]] * y[col[k]]; with row [0,1], col
        // [2,0] and data [1.5,0.0] the terms are 1.5*x0*y2 and 0.0*x1*y0.
        return tnx::make_quadexpr(type, m.nnz(), tnx::coeffs_from(m.data),
                                  tnx::GatherVars<I>(x_view.span(), m.row),
                                  tnx::GatherVars<I>(y_view.span(), m.col), floats);
    });
}

// ---- conversion to the full form ----------------------------------------------------

py::object to_full(PyObject *const *args) {
    py::handle self = args[0];
    // _extract_quadexpr merges the parts first, so qe carries every quadratic term of self.
    py::object qe = call_method(self, TNX_NAME("_extract_quadexpr"));
    py::object qearr = empty_objects(get_attr(self, TNX_NAME("shape")));
    // At most one cell: the expression is compact.
    ObjectArrayView(qearr.ptr(), true).fill([&](Index) { return qe; });
    // The linear part is copied, so the new full expression does not share it with self.
    return new_full(qearr, call_method(ndle_of(self), TNX_NAME("copy")));
}

py::object convert_to_full(PyObject *const *args) {
    py::handle self = args[0];
    // An expression already in full form is left untouched.
    if (!is_compact(self)) return py::none();
    py::object full = call_method(self, TNX_NAME("_to_full"));
    py::object qearr = qearr_of(full), ndle = ndle_of(full);
    // self takes over the new object's cell array and linear part themselves, and the parts are
    // dropped so is_compact then reports the full form.
    tnx::set_attr(self, TNX_NAME("_quadparts"), py::none());
    tnx::set_attr(self, TNX_NAME("_qearr"), qearr);
    tnx::set_attr(self, TNX_NAME("_ndle"), ndle);
    return py::none();
}

// ---- copies ------------------------------------------------------------------------------

py::object copy(PyObject *const *args) {
    py::handle self = args[0];
    // The two forms are copied differently, and the chosen method is looked up by name on self.
    return call_method(self,
                       is_compact(self) ? TNX_NAME("_copy_compact") : TNX_NAME("_copy_full"));
}

py::object copy_compact(PyObject *const *args) {
    py::handle self = args[0];
    // Copying the parts also merges self's parts into one first.
    py::object parts = call_method(self, TNX_NAME("_copy_quadparts"));
    return new_compact(parts, call_method(ndle_of(self), TNX_NAME("copy")));
}

py::object copy_full(PyObject *const *args) {
    py::handle self = args[0];
    py::object ndle = call_method(ndle_of(self), TNX_NAME("copy"));
    py::object qearr = qearr_of(self);
    ObjectArrayView source(qearr.ptr());
    py::object out = empty_objects(get_attr(self, TNX_NAME("shape")));
    NewCells fill(out);
    // The new cell array must fit the source's shape before any cell is written.
    tnx::require_fit("expression array", fill.view.shape(), source.shape());
    PyTypeObject *type = quadexpr_type(), *linear = linexpr_type();
    std::span<PyObject *> cells = fill.cells();
    for (auto cell = source.begin(); cell != source.end(); ++cell) {
        // Each cell is copied deeply into a new QuadExpr, so the copy and self share no cell
        // object.
        py::object copied = tnx::copy_quadexpr(type, linear, tnx::hold(*cell).ptr());
        // The copy goes into the output slot at the same position it had in the source.
        ObjectArrayView::replace(cells[cell.position()], copied.ptr());
    }
    return new_full(out, ndle);
}

// ---- factories ---------------------------------------------------------------------------

py::object zeros(PyObject *const *args) {
    py::handle cls = args[0];
    py::object shape = normalized_shape(args[1]);
    // Compact only when the class keeps compact forms and _allows_compact accepts the shape: (1,1)
    // or () qualify, (2,3) does not and gets the full form.
    if (cells::keeps_compact(cls) &&
        tnx::truth(call_method(cls, TNX_NAME("_allows_compact"), shape)))
        return cls(py::arg("quadparts") = py::list(),
                   py::arg("ndle") = call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("zeros"), shape));
    return call_method(cls, TNX_NAME("_zeros_full"), shape);
}

py::object zeros_full(PyObject *const *args) {
    py::handle cls = args[0];
    tnx::numpy();
    py::object shape = normalized_shape(args[1]);
    py::object out = empty_objects(shape);
    NewCells fill(out);
    PyTypeObject *type = quadexpr_type();
    {
        tnx::GcPause pause;
        // Every cell receives a distinct empty QuadExpr, so a later write to one cell does not
        // show up in another.
        for (PyObject *&cell : fill.cells())
            ObjectArrayView::replace(cell, tnx::new_quadexpr(type).ptr());
    }
    // The linear part is made after the pause has ended, at the end of the scope above.
    py::object ndle = call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("zeros"), shape);
    return cls(py::arg("qearr") = out, py::arg("ndle") = ndle);
}

namespace {

// MVar(vararr.reshape((1,))): a one-entry vector over the operand's variable.
py::object one_entry(py::handle mvar) {
    py::object vararr = get_attr(mvar, TNX_NAME("_vararr"));
    // Reshaping to (1,) turns a one-element variable array into the vector a compact part needs as
    // x or y.
    return call(TNX_GLOBAL("MVar"), call_method(vararr, TNX_NAME("reshape"), py::make_tuple(1)));
}

// The 1 x 1 COO matrix holding 1.0.
py::object unit_matrix() {
    tnx::CooBuilder out(1, 1, 1);
    out.fill([](auto &m) {
        m.row[0] = 0;
        m.col[0] = 0;
        m.data[0] = 1.0;
    });
    return out.matrix();
}

// A variable array broadcast to `shape` (a read-only view).
py::object broadcast_vars(py::handle mvar, py::handle shape) {
    // Broadcast axes have zero stride, so the walk below revisits the same variable along them
    // without copying.
    return tnx::numpy().attr("broadcast_to")(get_attr(mvar, TNX_NAME("_vararr")), shape);
}

}  // namespace

py::object from_mvar_times_mvar(PyObject *const *args) {
    py::handle cls = args[0], left = args[1], right = args[2], force_full = args[3];
    tnx::numpy();
    tnx::scipy_sparse();
    // Both variable arrays are broadcast to one shape; left (3,1) and right (1,4) give (3,4).
    py::object shape = call(TNX_GLOBAL("_broadcast_shapes"), get_attr(left, TNX_NAME("shape")),
                            get_attr(right, TNX_NAME("shape")));
    const bool compact = cells::keeps_compact(cls) &&
                         tnx::truth(call_method(cls, TNX_NAME("_allows_compact"), shape)) &&
                         !tnx::truth(force_full);
    // A compact shape holds at most one element, so the product is the single part one_entry(left)
    // * [[1.0]] * one_entry(right).
    if (compact) {
        py::object ndle = call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("zeros"), shape);
        py::list parts;
        // A shape with no elements gets an empty part list, matching the size check in
        // _add_quadpart.
        if (compare(get_attr(ndle, TNX_NAME("size")), py::int_(0), Py_GT)) {
            py::object x = one_entry(left);
            py::object Q = unit_matrix();
            parts.append(py::make_tuple(x, Q, one_entry(right)));
        }
        return new_compact(parts, ndle);
    }
    // The full form is built by the MQuadExpr class itself, not by cls.
    py::object ret = call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_zeros_full"), shape);
    py::object qearr = qearr_of(ret);
    ObjectArrayView out(qearr.ptr());
    // The variables are broadcast to the dimensions of the cells' data,
    // which the walk goes by (a replaced factory's cells may report others).
    const py::tuple cells_shape = tnx::shape_tuple(out.shape());
    py::object left_vars = broadcast_vars(left, cells_shape);
    py::object right_vars = broadcast_vars(right, cells_shape);
    ObjectArrayView l(left_vars.ptr()), r(right_vars.ptr());
    PyTypeObject *type = quadexpr_type();
    tnx::FloatCache floats;
    // The cells of _zeros_full are new and empty, and each one term becomes
    // a cell's whole lists; what a replaced factory's cells held is released
    // once the pause has ended.
    tnx::ReleasedLists replaced;
    tnx::GcPause pause;
    // p points at the current left variable, right variable and output cell; each cell gets
    // exactly one term 1.0 * var1 * var2.
    auto one_term = [&](const std::array<char *, 3> &p) {
        PyObject *var1 = ObjectArrayView::cell(p[0]), *var2 = ObjectArrayView::cell(p[1]);
        TnxQuadExprObject *q = tnx::quadexpr_cell(ObjectArrayView::cell(p[2]), type);
        replaced.keep(tnx::set_quadratic_terms(
            q, 1, tnx::same_coeff(1.0), [&](Index) { return var1; },
            [&](Index) { return var2; }, floats));
    };
    // Cells are visited in C order over the output shape, stepping each array by its own strides;
    // with left (3,1) and right (1,4), cell (i,j) gets left[i,0]*right[0,j].
    tnx::walk_c_order<3>(out.shape(), {l.data(), r.data(), out.data()},
                         {l.strides(), r.strides(), out.strides()}, one_term);
    return ret;
}

py::object from_quad_expr(PyObject *const *args) {
    py::handle cls = args[0], qe = args[1];
    tnx::numpy();
    py::object linear = call_method(qe, TNX_NAME("getLinExpr"));
    // The linear terms and constant of qe move into the MLinExpr part.
    py::object ndle = call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_linexpr"), linear);
    // qe is copied before its linear part is cleared, so the caller's QuadExpr keeps its linear
    // terms.
    py::object qe_copy = tnx::copy_quadexpr(quadexpr_type(), linexpr_type(), qe.ptr());
    // Clearing the copy's linear part keeps the linear terms from being counted twice, once in the
    // cell and once in ndle.
    call_method(call_method(qe_copy, TNX_NAME("getLinExpr")), TNX_NAME("clear"));
    // The single cell becomes a 0-d object array, giving the expression shape ().
    py::object qearr = tnx::wrap_0d(qe_copy.ptr());
    return cls(py::arg("ndle") = ndle, py::arg("qearr") = qearr);
}

py::object from_mlinexpr(PyObject *const *args) {
    py::handle cls = args[0], ndle = args[1], force_full = args[2];
    py::object shape = get_attr(ndle, TNX_NAME("shape"));
    py::object ret = call_method(
        cls, tnx::truth(force_full) ? TNX_NAME("_zeros_full") : TNX_NAME("zeros"), shape);
    // The result of in-place addition is returned, which may be a different object from ret.
    return tnx::own(PyNumber_InPlaceAdd(ret.ptr(), ndle.ptr()));
}

}  // namespace arrayexpr::mquadexpr
