// MLinExpr: addition and in-place addition (the subtraction, signs and
// comparisons are those of expr_operators.h).
//
// Every operator tries the other operand's kinds in a fixed order (a rule
// table, operands.h) and declines everything else. A compact sum is made
// from the operands' merged parts by a few sparse operations; full sums and
// in-place additions work cell by cell on the LinExpr fields.
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arrayexpr/cell_arrays.h"
#include "arrayexpr/class_bodies.h"
#include "arrayexpr/expr_operators.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/broadcast.h"
#include "arrays/sparse_ops.h"
#include "cells/cell_build.h"
#include "cells/cell_items.h"
#include "runtime/lazy_modules.h"
#include "runtime/raise_errors.h"
#include "mlinexpr.h"

namespace arrayexpr::mlinexpr {

using expr_ops::copy_plus;
using operand::dispatch;
using operand::Kind;
using operand::Rule;
using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::hold;
using tnx::Index;
using tnx::ObjectArrayView;

py::object nonlinear(py::handle self) {
    return call_method(TNX_GLOBAL("MNLExpr"), TNX_NAME("_from_mlinexpr"), self);
}

namespace {

// lhs += rhs for two cells, as the full in-place addition adds them: a
// plain right cell by its constant and lists (the left lists grow in
// place), any other by the left cell's add().
void add_cell(PyTypeObject *type, py::handle lhs, py::handle rhs) {
    TnxLinExprObject *l = tnx::linexpr_cell(lhs.ptr(), type);
    const TnxLinExprObject *r = tnx::linexpr_cell(rhs.ptr(), type);
    if (r->cont_ref && r->cont_ref != Py_None) {
        call_method(lhs, TNX_NAME("add"), rhs);
        return;
    }
    tnx::extend_terms(l, r);
    l->constant += r->constant;
}

// ---- __add__ -------------------------------------------------------------------

py::object quadratic_plus(py::handle self, py::handle other) {
    py::object sum = call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_from_mlinexpr"), self);
    return tnx::op_iadd(sum, other);
}

py::object add_c_mlinexpr(py::handle self, py::handle other) {
    return call_method(self, TNX_NAME("_add_compact_mlinexpr"), other);
}

py::object add_c_mvar(py::handle self, py::handle other) {
    return add_c_mlinexpr(self, call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_mvar"), other));
}

// A compact expression of constants only. Arrays of complex numbers or of
// text are refused as `+=` refuses them, so no imaginary part is dropped;
// object arrays are converted number by number.
py::object constant_expression(py::handle array) {
    py::object kind = get_attr(get_attr(array, TNX_NAME("dtype")), TNX_NAME("kind"));
    const bool objects = PyUnicode_CompareWithASCIIString(kind.ptr(), "O") == 0;
    py::object b = tnx::float64_array(array, objects ? "unsafe" : "same_kind");
    py::object builder = get_attr(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_compact_affine_expr"));
    return builder(py::arg("b") = b);
}

py::object add_c_ndarray(py::handle self, py::handle other) {
    return add_c_mlinexpr(self, constant_expression(other));
}

py::object add_c_sparse(py::handle self, py::handle other) {
    return add_c_mlinexpr(self, constant_expression(dense(other)));
}

py::object add_c_scalar(py::handle self, py::handle other) {
    return copy_plus(self, tnx::as_float(other));
}

const Rule kAddCompact[] = {
    {{Kind::MLinExpr}, add_c_mlinexpr},
    {{Kind::MVar}, add_c_mvar},
    {{Kind::NdArray}, add_c_ndarray},
    {{Kind::Sparse}, add_c_sparse},
    {{Kind::Var, Kind::LinExpr}, copy_plus},
    {{Kind::QuadExpr}, quadratic_plus},
    {{Kind::Scalar}, add_c_scalar},
};

py::object add_full(py::handle self, py::handle full) {
    return call_method(self, TNX_NAME("_add_full_mlinexpr"), full);
}

py::object add_f_mlinexpr(py::handle self, py::handle other) {
    if (is_compact(other)) return add_full(self, call_method(other, TNX_NAME("_to_full")));
    return add_full(self, other);
}

py::object add_f_mvar(py::handle self, py::handle other) {
    py::object from_mvar = get_attr(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_mvar"));
    return add_full(self, from_mvar(other, py::arg("force_full") = true));
}

py::object add_f_ndarray(py::handle self, py::handle other) {
    return call_method(self, TNX_NAME("_add_full_ndarray"), other);
}

py::object add_f_sparse(py::handle self, py::handle other) {
    return add_f_ndarray(self, dense(other));
}

const Rule kAddFull[] = {
    {{Kind::MLinExpr}, add_f_mlinexpr},
    {{Kind::MVar}, add_f_mvar},
    {{Kind::NdArray}, add_f_ndarray},
    {{Kind::Sparse}, add_f_sparse},
    {{Kind::QuadExpr}, quadratic_plus},
    {{Kind::Scalar, Kind::Var, Kind::LinExpr}, copy_plus},
};

}  // namespace

// ---- addition ------------------------------------------------------------------------

py::object add(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    tnx::scipy_sparse();
    if (operand::is(Kind::NLExpr, other)) return tnx::op_add(nonlinear(self), other);
    return dispatch_by_form(kAddCompact, kAddFull, self, other);
}

// ---- addition kernels ------------------------------------------------------------------

py::object add_compact_mlinexpr(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    py::object result_shape =
        call(TNX_GLOBAL("_broadcast_shapes"), shape_of(self), shape_of(other));
    if (is_compact(other)) {
        if (module_allows_compact(result_shape))
            return call_method(self, TNX_NAME("_add_compact_mlinexpr_compact"), other);
        py::object left = call_method(self, TNX_NAME("_to_full"));
        py::object right = call_method(other, TNX_NAME("_to_full"));
        return add_full(left, right);
    }
    py::object tmp = call_method(self, TNX_NAME("_to_full"));
    if (tnx::compare(result_shape, shape_of(tmp), Py_EQ))
        return call_method(tmp, TNX_NAME("_iadd_full_mlinexpr"), other);
    return add_full(tmp, other);
}

py::object add_compact_mlinexpr_compact(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    py::handle np = tnx::numpy();
    tnx::scipy_sparse();
    py::object b = np.attr("asarray")(tnx::op_add(const_of(self), const_of(other)));
    const Index m = index_of(get_attr(b, TNX_NAME("size")));
    require(module_allows_compact(shape_of(b)));
    py::list matmulparts;
    // A sum without elements has no rows to hold the operands' terms, and
    // an operand of any size broadcasts to it ((3,) + (0, 3)).
    if (m == 0) return new_compact(TNX_GLOBAL("MLinExpr"), matmulparts, b);
    for (py::handle summand : {self, other}) {
        const Index rows = leading_rows(summand);
        require(rows == 1 || rows == m);
    }
    std::vector<py::object> blocks;
    py::list vararrs;
    for (py::handle summand : {self, other}) {
        auto part = merged_part(summand);
        if (!part) continue;
        auto &[A, x] = *part;
        blocks.push_back(leading_rows(summand) != m ? tnx::csr_repeat_row(A, m) : A);
        vararrs.append(get_attr(x, TNX_NAME("_vararr")));
    }
    if (!blocks.empty()) {
        const std::vector<py::handle> handles(blocks.begin(), blocks.end());
        py::object A = tnx::csr_hstack(handles);
        py::object x = call(TNX_GLOBAL("MVar"), np.attr("concatenate")(vararrs));
        matmulparts.append(py::make_tuple(A, x));
    }
    return new_compact(TNX_GLOBAL("MLinExpr"), matmulparts, b);
}

py::object add_full_mlinexpr(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    py::object learr = learr_of(self), other_learr = learr_of(other);
    ObjectArrayView left(learr.ptr()), right(other_learr.ptr());
    PyTypeObject *type = linexpr_type();
    tnx::FloatCache floats;
    const tnx::LinearTerms plain(type, std::nullopt, floats);
    // Plain cells: each sum made at once from the two cells' lists.
    if (auto sums = tnx::sum_items(type, left, plain, right, plain))
        return call(TNX_GLOBAL("MLinExpr"), *sums);
    py::object result = tnx::broadcast_objects(left, right, [&](py::object a, py::object b) {
        py::object sum = tnx::copy_linexpr(type, a.ptr());
        add_cell(type, sum, b);
        return sum;
    });
    return call(TNX_GLOBAL("MLinExpr"), result);
}

py::object add_full_ndarray(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    py::handle np = tnx::numpy();
    py::object learr = learr_of(self);
    const bool numbers =
        tnx::truth(np.attr("can_cast")(get_attr(other, TNX_NAME("dtype")), np.attr("float64"),
                                       py::arg("casting") = "safe"));
    if (!numbers) {
        // Anything else goes through NumPy's object arithmetic, cell by cell.
        py::object result = tnx::op_add(learr, other);
        if (tnx::is_instance(result, linexpr_class())) result = tnx::wrap_0d(result.ptr());
        return call(TNX_GLOBAL("MLinExpr"), result);
    }
    py::object values = tnx::float64_array(other, "safe");
    ObjectArrayView cells(learr.ptr());
    tnx::TypedArrayView<double> numbers_view(values.ptr());
    PyTypeObject *type = linexpr_type();
    py::object result = tnx::broadcast_build(cells, numbers_view, [&](char *cell, char *value) {
        py::object source = hold(ObjectArrayView::cell(cell));
        py::object sum = tnx::copy_linexpr(type, source.ptr());
        double v;
        std::memcpy(&v, value, sizeof v);
        reinterpret_cast<TnxLinExprObject *>(sum.ptr())->constant += v;
        return sum;
    });
    return call(TNX_GLOBAL("MLinExpr"), result);
}

// ---- in-place addition operators ---------------------------------------------------------

namespace {

py::object iadd_method(py::handle self, PyObject *kernel, py::handle other) {
    return call_method(self, kernel, other);
}

// self._const += other, the attribute set again to the result.
py::object iadd_constant(py::handle self, py::handle other) {
    py::object sum = tnx::op_iadd(const_of(self), other);
    tnx::set_attr(self, TNX_NAME("_const"), sum);
    return hold(self.ptr());
}

// An array is read once, as its data (tnx::dense_data), as the full form
// reads it.
py::object iadd_c_ndarray(py::handle self, py::handle other) {
    return iadd_constant(self, tnx::dense_data(other));
}

// A number shifts the constants by float(number), as the full form and the
// sum do; NumPy would read an int subclass by its value.
py::object iadd_c_scalar(py::handle self, py::handle other) {
    return iadd_constant(self, tnx::as_float(other));
}

py::object iadd_c_var(py::handle self, py::handle other) {
    return iadd_method(self, TNX_NAME("_iadd_compact_var"), other);
}

py::object iadd_c_linexpr(py::handle self, py::handle other) {
    return iadd_method(self, TNX_NAME("_iadd_compact_linexpr"), other);
}

py::object iadd_c_mlinexpr(py::handle self, py::handle other) {
    return iadd_method(self, TNX_NAME("_iadd_compact_mlinexpr"), other);
}

py::object iadd_c_mvar(py::handle self, py::handle other) {
    return iadd_c_mlinexpr(
        self, call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_mvar"), other));
}

py::object iadd_c_sparse(py::handle self, py::handle other) {
    py::object constant = const_of(self);
    py::object sum = tnx::op_iadd(constant, dense(other));
    tnx::set_attr(self, TNX_NAME("_const"), sum);
    return hold(self.ptr());
}

const Rule kIaddCompact[] = {
    {{Kind::Var}, iadd_c_var},
    {{Kind::LinExpr}, iadd_c_linexpr},
    {{Kind::MVar}, iadd_c_mvar},
    {{Kind::MLinExpr}, iadd_c_mlinexpr},
    {{Kind::NdArray}, iadd_c_ndarray},
    {{Kind::Sparse}, iadd_c_sparse},
    {{Kind::Scalar}, iadd_c_scalar},
};

py::object iadd_f_mlinexpr(py::handle self, py::handle other) {
    if (is_compact(other))
        return iadd_method(self, TNX_NAME("_iadd_full_mlinexpr"),
                           call_method(other, TNX_NAME("_to_full")));
    return iadd_method(self, TNX_NAME("_iadd_full_mlinexpr"), other);
}

py::object iadd_f_mvar(py::handle self, py::handle other) {
    py::object from_mvar = get_attr(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_mvar"));
    return iadd_method(self, TNX_NAME("_iadd_full_mlinexpr"),
                       from_mvar(other, py::arg("force_full") = true));
}

py::object iadd_f_linexpr(py::handle self, py::handle other) {
    return iadd_method(self, TNX_NAME("_iadd_full_mlinexpr"),
                       call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_linexpr"), other));
}

py::object iadd_f_var(py::handle self, py::handle other) {
    return iadd_method(self, TNX_NAME("_iadd_full_mlinexpr"),
                       call_method(TNX_GLOBAL("MLinExpr"), TNX_NAME("_from_var"), other));
}

py::object iadd_f_ndarray(py::handle self, py::handle other) {
    return iadd_method(self, TNX_NAME("_iadd_full_ndarray"), other);
}

py::object iadd_f_sparse(py::handle self, py::handle other) {
    py::object kernel = get_attr(self, TNX_NAME("_iadd_full_ndarray"));
    return call(kernel, dense(other));
}

py::object iadd_f_scalar(py::handle self, py::handle other) {
    return iadd_method(self, TNX_NAME("_iadd_full_scalar"), other);
}

const Rule kIaddFull[] = {
    {{Kind::MLinExpr}, iadd_f_mlinexpr},
    {{Kind::MVar}, iadd_f_mvar},
    {{Kind::LinExpr}, iadd_f_linexpr},
    {{Kind::Var}, iadd_f_var},
    {{Kind::NdArray}, iadd_f_ndarray},
    {{Kind::Sparse}, iadd_f_sparse},
    {{Kind::Scalar}, iadd_f_scalar},
};

}  // namespace

py::object iadd(PyObject *const *args) {
    return dispatch_by_form(kIaddCompact, kIaddFull, args[0], args[1]);
}

// ---- compact in-place addition kernels ------------------------------------------------

py::object iadd_compact_var(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    const Index m = leading_rows(self);
    // Without elements there is no row to hold the variable.
    if (m == 0) return hold(self.ptr());
    py::object ones = tnx::csr_repeat_row(tnx::csr_constant_diagonal(1, 1.0), m);
    const Index one[] = {1};
    py::object vars = tnx::new_object_array(one);
    ObjectArrayView(vars.ptr(), true).set(0, other.ptr());
    call_method(self, TNX_NAME("_add_matmul_part"), ones, call(TNX_GLOBAL("MVar"), vars));
    return hold(self.ptr());
}

py::object iadd_compact_linexpr(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    PyTypeObject *type = linexpr_type();
    tnx::linexpr_cell(other.ptr(), type);
    call_method(other, TNX_NAME("_flatten"));
    const TnxLinExprObject *le = tnx::linexpr_cell(other.ptr(), type);
    const Index k = tnx::linexpr_term_count(le);
    py::object coeffs = hold(le->coeffs), vars = hold(le->vars);
    py::float_ constant(le->constant);
    const Index m = leading_rows(self);
    // Every row the coefficients, as a dense m x k array would store them.
    py::object A = m * k > 0 ? tnx::csr_repeat_row(tnx::dense_to_csr(coeffs), m) : py::none();
    py::object x = call_method(TNX_GLOBAL("MVar"), TNX_NAME("fromlist"), vars);
    iadd_constant(self, constant);
    if (!A.is_none()) call_method(self, TNX_NAME("_add_matmul_part"), A, x);
    return hold(self.ptr());
}

py::object iadd_compact_mlinexpr(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    if (is_compact(other))
        return call_method(self, TNX_NAME("_iadd_compact_mlinexpr_compact"), other);
    py::object tmp = call_method(self, TNX_NAME("_to_full"));
    call_method(tmp, TNX_NAME("_iadd_full_mlinexpr"), other);
    tnx::set_attr(self, TNX_NAME("_learr"), learr_of(tmp));
    tnx::set_attr(self, TNX_NAME("_matmulparts"), py::none());
    tnx::set_attr(self, TNX_NAME("_const"), py::none());
    return hold(self.ptr());
}

py::object iadd_compact_mlinexpr_compact(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    tnx::scipy_sparse();
    require(is_compact(self));
    require(is_compact(other));
    call(TNX_GLOBAL("_broadcast_shapes"), shape_of(self), shape_of(other));
    iadd_constant(self, const_of(other));
    const Index m = leading_rows(self);
    // Without elements there is no row to hold the operand's terms.
    if (part_count(other) == 0 || m == 0) return hold(self.ptr());
    auto part = merged_part(other);
    auto &[A_other, x_other] = *part;
    const Index rows = index_of(tnx::item_at(shape_of(A_other), 0));
    py::object A;
    if (rows == m)
        A = A_other;  // _add_matmul_part keeps a copy of its own
    else if (rows == 1)
        A = tnx::csr_repeat_row(A_other, m);
    else
        require(false);
    call_method(self, TNX_NAME("_add_matmul_part"), A, call_method(x_other, TNX_NAME("copy")));
    return hold(self.ptr());
}

// ---- full in-place addition kernels ---------------------------------------------------

namespace {

bool same_layout(const ObjectArrayView &a, const ObjectArrayView &b) {
    return a.data() == b.data() && std::ranges::equal(a.shape(), b.shape()) &&
           std::ranges::equal(a.strides(), b.strides());
}

// Copies, taken before anything changes, of the operand's cells that are
// also target cells: the loop reads those copies, so that a cell the loop
// has already added to is not read again in another place. An operand laid
// out exactly over the target pairs every cell with itself and needs none
// (e += e doubles). A cell that only one array holds has a single reference
// unless the arrays share memory, so without shared memory only cells with
// more references are looked for among the targets.
std::unordered_map<PyObject *, py::object> shared_cell_copies(const ObjectArrayView &target,
                                                              const ObjectArrayView &source,
                                                              PyTypeObject *type) {
    std::unordered_map<PyObject *, py::object> copies;
    if (target.size() == 0 || same_layout(target, source)) return copies;
    const bool shared_memory = tnx::may_share_memory(target, source);
    std::unordered_set<PyObject *> candidates;
    for (PyObject *cell : source)
        if (shared_memory || Py_REFCNT(cell) > 1) candidates.insert(cell);
    if (candidates.empty()) return copies;
    std::vector<py::object> shared;
    for (PyObject *cell : target)
        if (candidates.erase(cell)) shared.push_back(hold(cell));
    for (const py::object &cell : shared)
        copies.emplace(cell.ptr(), tnx::copy_linexpr(type, cell.ptr()));
    return copies;
}

// The float64 values of a numeric array (NumPy's safe rule refuses the
// others), viewed for a walk that broadcasts them to the target.
struct NumberOperand {
    py::object values;
    tnx::TypedArrayView<double> view;
    explicit NumberOperand(py::handle array)
        : values(tnx::float64_array(array, "safe")), view(values.ptr()) {}
};

}  // namespace

py::object iadd_full_mlinexpr(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    py::object learr = learr_of(self), other_learr = learr_of(other);
    ObjectArrayView target(learr.ptr()), source(other_learr.ptr());
    tnx::check_broadcast_into(target.shape(), source.shape());
    PyTypeObject *type = linexpr_type();
    const auto copies = shared_cell_copies(target, source, type);
    tnx::broadcast_walk(target, source, [&](char *lhs, char *rhs) {
        py::object left = hold(ObjectArrayView::cell(lhs));
        PyObject *right = ObjectArrayView::cell(rhs);
        const auto copy = copies.find(right);
        add_cell(type, left, copy != copies.end() ? copy->second : hold(right));
    });
    return hold(self.ptr());
}

py::object iadd_full_ndarray(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    // The operand is read once: what fits the target is what the walk adds.
    py::object other = tnx::dense_data(args[1]);
    NumberOperand numbers(other);
    py::object learr = learr_of(self);
    ObjectArrayView target(learr.ptr());
    tnx::check_broadcast_into(target.shape(), numbers.view.shape());
    PyTypeObject *type = linexpr_type();
    tnx::broadcast_walk(target, numbers.view, [&](char *cell, char *value) {
        py::object held = hold(ObjectArrayView::cell(cell));
        double v;
        std::memcpy(&v, value, sizeof v);
        tnx::linexpr_cell(held.ptr(), type)->constant += v;
    });
    return hold(self.ptr());
}

py::object iadd_full_scalar(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    const double value = tnx::float_value(other);
    if (value == 0.0) return hold(self.ptr());
    py::object learr = learr_of(self);
    ObjectArrayView cells(learr.ptr());
    PyTypeObject *type = linexpr_type();
    for (PyObject *cell : cells) {
        py::object held = hold(cell);
        tnx::linexpr_cell(held.ptr(), type)->constant += value;
    }
    return hold(self.ptr());
}

}  // namespace arrayexpr::mlinexpr
