// MLinExpr: zero expressions, construction from variables and scalar
// expressions, conversion from the compact to the full form, and copies.
//
// Full forms are built cell by cell in C++, each cell made once with its
// final term lists; the compact-to-full conversion reads the merged part's
// rows straight from its index arrays and never forms a dense matrix.
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "arrayexpr/cell_arrays.h"
#include "arrayexpr/class_bodies.h"
#include "arrays/array_views.h"
#include "arrays/operand_fit.h"
#include "arrays/sparse_ops.h"
#include "arrays/sparse_views.h"
#include "cells/cell_build.h"
#include "cells/cell_items.h"
#include "runtime/lazy_modules.h"
#include "mlinexpr.h"

namespace arrayexpr::mlinexpr {

using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::Index;
using tnx::ObjectArrayView;
using tnx::own;
using cells::empty_objects;
using cells::keeps_compact;
using cells::NewCells;
using cells::normalized_shape;

// ---- zero expressions --------------------------------------------------------------

py::object zeros(PyObject *const *args) {
    py::handle cls = args[0];
    py::handle np = tnx::numpy();
    py::object shape = normalized_shape(args[1]);
    // The compact form is chosen only when the class keeps compact expressions and
    // `_allows_compact(shape)` is truthy; a compact zero has no product parts and a constant array
    // of zeros in the shape.
    if (keeps_compact(cls) && tnx::truth(call_method(cls, TNX_NAME("_allows_compact"), shape)))
        return new_compact(cls, py::list(), np.attr("zeros")(shape));
    return call_method(cls, TNX_NAME("_zeros_full"), shape);
}

py::object zeros_full(PyObject *const *args) {
    py::handle cls = args[0];
    py::object out = empty_objects(normalized_shape(args[1]));
    NewCells fill(out);
    PyTypeObject *type = linexpr_type();
    tnx::GcPause pause;
    // Each cell gets a LinExpr object of its own, so a later write into one cell leaves every
    // other cell unchanged.
    for (PyObject *&cell : fill.cells())
        ObjectArrayView::replace(cell, tnx::new_linexpr(type).ptr());
    return call(cls, out);
}

// ---- construction from variables and expressions -----------------------------------------

py::object from_mvar(PyObject *const *args) {
    py::handle cls = args[0], fromobj = args[1], force_full = args[2];
    // All three conditions must hold for the compact form; a truthy `force_full` always sends the
    // variable to `_from_mvar_full`, even when the class and shape allow compact.
    const bool compact = keeps_compact(cls) &&
                         tnx::truth(call_method(cls, TNX_NAME("_allows_compact"),
                                                get_attr(fromobj, TNX_NAME("shape")))) &&
                         !tnx::truth(force_full);
    return call_method(cls, compact ? TNX_NAME("_from_mvar_compact") : TNX_NAME("_from_mvar_full"),
                       fromobj);
}

py::object from_mvar_compact(PyObject *const *args) {
    py::handle cls = args[0];
    py::object x = tnx::hold(args[1]);
    py::handle np = tnx::numpy();
    tnx::scipy_sparse();
    py::object s = get_attr(x, TNX_NAME("shape"));
    // PySequence_Contains gives -1 on error and 1 when some dimension is 0; a shape such as (3, 0)
    // holds no element and becomes `MLinExpr.zeros` of that shape.
    const int empty = PySequence_Contains(s.ptr(), py::int_(0).ptr());
    if (empty < 0) throw py::error_already_set();
    if (empty) return call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("zeros"), s);
    const std::vector<Index> dims = tnx::index_list_from_object(s.ptr());
    // The `side` string is the keyword name ("x_left" or "x_right") under which the variable is
    // handed to `_from_compact_affine_expr`.
    auto affine = [&](py::handle A, const char *side) {
        return get_attr(cls, TNX_NAME("_from_compact_affine_expr"))(py::arg("A") = A,
                                                                      py::arg(side) = x);
    };
    // An n-by-n CSR matrix with 1.0 on its diagonal.
    auto identity = [](Index n) { return tnx::csr_constant_diagonal(n, 1.0); };
    // For a 0-d variable the part becomes the one-element array [1.0] applied to a one-element
    // vector.
    if (dims.empty()) {
        // A private one-element vector over the same variable: the caller's
        // handle keeps its 0-d array.
        x = call_method(x, TNX_NAME("copy"));
        py::object one_element = np.attr("reshape")(get_attr(x, TNX_NAME("_vararr")),
                                                    py::make_tuple(1));
        tnx::set_attr(x, TNX_NAME("_vararr"), one_element);
        py::list ones;
        ones.append(1.0);
        return affine(np.attr("array")(ones), "x_right");
    }
    // Shape (n,) gives an n-by-n identity with the variable as `x_right`.
    if (dims.size() == 1) return affine(identity(dims[0]), "x_right");
    // A row keeps its shape as x @ I, a column as I @ x.
    if (dims.size() == 2 && dims[0] <= 1) return affine(identity(dims[1]), "x_left");
    if (dims.size() == 2 && dims[1] <= 1) return affine(identity(dims[0]), "x_right");
    // Any variable of three or more dimensions fails this check.
    require(false);
    return py::none();
}

py::object from_mvar_full(PyObject *const *args) {
    py::handle cls = args[0], fromobj = args[1];
    py::object vararr = get_attr(fromobj, TNX_NAME("_vararr"));
    py::object out = empty_objects(get_attr(fromobj, TNX_NAME("shape")));
    ObjectArrayView vars(vararr.ptr());
    NewCells fill(out);
    // The expression array and the variable array must agree in shape before any cell is filled.
    tnx::require_fit("variable array", fill.view.shape(), vars.shape());
    PyTypeObject *type = linexpr_type();
    tnx::FloatCache floats;
    // Term builder for a coefficient of 1.0 and a constant of 0.0.
    const tnx::VarTerms terms(var_type(), 1.0, 0.0, floats);
    // LinExpr(1.0, var) for each Var: made directly; anything else is
    // left to the constructor, which refuses it.
    std::span<PyObject *> cells = fill.cells();
    // On a false result the loop below remakes every cell through the Python LinExpr constructor,
    // so an element that is not a Var raises there.
    if (tnx::fill_items(type, cells, vars, terms)) return call(cls, out);
    py::object linexpr = linexpr_class();
    py::float_ one(1.0);
    for (auto var = vars.begin(); var != vars.end(); ++var) {
        // `position()` is the element's slot in the output cells, so each variable lands in the
        // cell of the same place.
        py::object cell = call(linexpr, one, tnx::hold(*var));
        ObjectArrayView::replace(cells[var.position()], cell.ptr());
    }
    return call(cls, out);
}

namespace {

// A 0-d full expression of cls holding LinExpr(fromobj), for an instance of
// `type` only.
py::object single_cell(py::handle cls, py::handle fromobj, py::handle type) {
    tnx::numpy();
    // A wrong type raises a plain Exception, not a TypeError.
    if (!tnx::is_instance(fromobj, type)) tnx::raise(PyExc_Exception, "Wrong type");
    // The single LinExpr is wrapped in a 0-d object array, which the class takes as its element
    // array.
    return call(cls, tnx::wrap_0d(call(linexpr_class(), fromobj).ptr()));
}

}  // namespace

py::object from_var(PyObject *const *args) {
    return single_cell(args[0], args[1], TNX_GLOBAL("Var"));
}

py::object from_linexpr(PyObject *const *args) {
    return single_cell(args[0], args[1], linexpr_class());
}

py::object from_linexprs(PyObject *const *args) {
    py::handle cls = args[0];
    py::handle np = tnx::numpy();
    // Any sequence is first made a list; NumPy then builds an object array whose shape follows the
    // nesting, e.g. a list of three expressions gives shape (3,).
    py::object items = own(PySequence_List(args[1]));
    py::object elements = np.attr("array")(items, py::arg("dtype") = "O");
    py::object out = empty_objects(get_attr(elements, TNX_NAME("shape")));
    ObjectArrayView source(elements.ptr());
    NewCells fill(out);
    py::object linexpr = linexpr_class();
    py::object mlinexpr = TNX_GLOBAL("MLinExpr");
    std::span<PyObject *> cells = fill.cells();
    for (auto element = source.begin(); element != source.end(); ++element) {
        py::object obj = tnx::hold(*element);
        // An MLinExpr element is replaced by its single item before the LinExpr constructor sees
        // it.
        if (tnx::is_instance(obj, mlinexpr)) obj = call_method(obj, TNX_NAME("item"));
        py::object cell = call(linexpr, obj);
        ObjectArrayView::replace(cells[element.position()], cell.ptr());
    }
    return call(cls, out);
}

// ---- conversion to the full form --------------------------------------------------------

namespace {

// The variables of a part as a C-contiguous vector of `ncols` cells.
py::object part_variables(py::handle x, Index ncols) {
    py::object vararr = get_attr(x, TNX_NAME("_vararr"));
    // A contiguous copy lets column j of the CSR matrix index cell j of the variable span
    // directly.
    py::object flat = tnx::numpy().attr("ascontiguousarray")(vararr);
    ObjectArrayView view(flat.ptr());
    // The variable array must be 1-d with exactly `ncols` entries, one per matrix column.
    if (!tnx::equals(get_attr(vararr, TNX_NAME("ndim")), 1) || view.size() != ncols)
        tnx::raise(PyExc_ValueError,
                   "product part of %zd columns has a variable vector of shape %S", ncols,
                   get_attr(vararr, TNX_NAME("shape")).ptr());
    return flat;
}

// Cells of a full form equal to a compact one: cell i holds constant i and
// the terms of row i of A (None: no part), in stored order.
void fill_cells(std::span<PyObject *> cells, std::span<const double> constants, py::handle A,
                py::handle x) {
    PyTypeObject *type = linexpr_type();
    const Index count = static_cast<Index>(cells.size());
    // With no product part each cell carries only its constant and no terms.
    if (A.is_none()) {
        tnx::GcPause pause;
        for (Index i = 0; i < count; ++i) {
            py::object cell = tnx::new_linexpr(type);
            // 0.0 + c, as adding the constant to an empty cell gives it.
            reinterpret_cast<TnxLinExprObject *>(cell.ptr())->constant = 0.0 + constants[i];
            ObjectArrayView::replace(cells[i], cell.ptr());
        }
        return;
    }
    tnx::CsrView a(A);
    // The matrix needs one row per output cell.
    if (a.nrows() != count)
        tnx::raise(PyExc_ValueError, "product part of %zd rows for an expression of %zd elements",
                   a.nrows(), count);
    py::object vars = part_variables(x, a.ncols());
    ObjectArrayView var_view(vars.ptr());
    const std::span<PyObject *const> var_cells = var_view.span();
    tnx::FloatCache floats;
    // The matrix and the variables are read: the cells are made with no
    // Python code running.
    tnx::GcPause pause;
    // `visit` runs the loop once for the matrix's concrete index type; `I` is that index element
    // type, used to read column numbers.
    a.visit([&](const auto &m) {
        using I = std::remove_const_t<typename decltype(m.indices)::element_type>;
        for (Index i = 0; i < count; ++i) {
            // Row i spans [slice_begin(i), slice_end(i)): with bounds 2 and 5 the cell gets 3
            // terms, coefficients from data[2..5] and variables gathered by indices[2..5].
            const Index from = m.slice_begin(i), n = m.slice_end(i) - from;
            py::object cell = tnx::make_linexpr(
                type, 0.0 + constants[i], n, tnx::coeffs_from(m.data.subspan(from, n)),
                tnx::GatherVars<I>(var_cells, m.indices.subspan(from, n)), floats);
            ObjectArrayView::replace(cells[i], cell.ptr());
        }
    });
}

}  // namespace

py::object to_full(PyObject *const *args) {
    py::handle self = args[0];
    py::handle np = tnx::numpy();
    py::object shape = get_attr(self, TNX_NAME("shape"));
    // The constants are read as float64 whatever dtype the compact form stores.
    py::object constants =
        np.attr("asarray")(const_of(self), py::arg("dtype") = np.attr("float64"));
    tnx::ValuesView values(constants, "constant array");
    py::object out = empty_objects(shape);
    NewCells fill(out);
    // One constant per element is required; a mismatch is refused before any cell is made.
    if (values.size() != fill.view.size())
        tnx::raise(PyExc_ValueError, "constant array of %zd items for %zd elements", values.size(),
                   fill.view.size());
    const auto part = merged_part(self);
    const py::object none = py::none();
    // Without a merged part, None is passed for both the matrix and the variables, so every cell
    // is constant only.
    fill_cells(fill.cells(), values.values(), part ? (*part)[0] : none, part ? (*part)[1] : none);
    // The result is always built with MLinExpr, not with self's class.
    return call(TNX_GLOBAL("MLinExpr"), out);
}

py::object convert_to_full(PyObject *const *args) {
    py::handle self = args[0];
    // An expression already in full form is left as it is.
    if (!is_compact(self)) return py::none();
    py::object full = call_method(self, TNX_NAME("_to_full"));
    py::object learr = learr_of(full);
    // Self changes form in place: it takes the new element array and drops both compact fields, so
    // later calls see it as full.
    tnx::set_attr(self, TNX_NAME("_learr"), learr);
    tnx::set_attr(self, TNX_NAME("_matmulparts"), py::none());
    tnx::set_attr(self, TNX_NAME("_const"), py::none());
    return py::none();
}

// ---- copies ------------------------------------------------------------------------------

py::object copy(PyObject *const *args) {
    py::handle self = args[0];
    // A compact expression whose object does not keep compact goes through `_copy_full`, which
    // converts self to full first.
    const bool compact = is_compact(self) && keeps_compact(self);
    return call_method(self, compact ? TNX_NAME("_copy_compact") : TNX_NAME("_copy_full"));
}

py::object copy_compact(PyObject *const *args) {
    py::handle self = args[0];
    py::list parts_copy;
    if (auto part = merged_part(self)) {
        // The copy is assembled from copies of A, x and the constant array, not from the
        // originals.
        py::object A_copy = tnx::csr_copy((*part)[0]);
        py::object x_copy = call_method((*part)[1], TNX_NAME("copy"));
        parts_copy.append(py::make_tuple(A_copy, x_copy));
    }
    py::object const_copy = call_method(const_of(self), TNX_NAME("copy"));
    return new_compact(TNX_GLOBAL("MLinExpr"), parts_copy, const_copy);
}

py::object copy_full(PyObject *const *args) {
    py::handle self = args[0];
    // Copying a compact self this way turns self itself into the full form before its cells are
    // read.
    call_method(self, TNX_NAME("_convert_to_full"));
    py::object learr = learr_of(self);
    ObjectArrayView source(learr.ptr());
    py::object out = empty_objects(get_attr(self, TNX_NAME("shape")));
    NewCells fill(out);
    // The fresh array must match the source cells' shape before they are copied across.
    tnx::require_fit("expression array", fill.view.shape(), source.shape());
    PyTypeObject *type = linexpr_type();
    std::span<PyObject *> cells = fill.cells();
    for (auto cell = source.begin(); cell != source.end(); ++cell) {
        // Each cell is copied into a new LinExpr, so writes into the copy's cells never reach
        // self's cells.
        py::object copied = tnx::copy_linexpr(type, tnx::hold(*cell).ptr());
        ObjectArrayView::replace(cells[cell.position()], copied.ptr());
    }
    return call(TNX_GLOBAL("MLinExpr"), out);
}

}  // namespace arrayexpr::mlinexpr
