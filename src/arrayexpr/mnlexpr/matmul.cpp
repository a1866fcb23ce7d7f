// MNLExpr: matrix products. The operands become arrays of trees, and a
// product pairs their cells: each term is one product node, each result cell
// one sum node over its terms (a single term stands for itself). A sparse
// matrix is never densified; its stored entries become constant leaves, and
// an entry equal to 1 costs no node.
//
// The products are the matmul kernels of _toolbox with this class's
// callbacks (_sum_terms, _multiply_term_sparse_*). While the kernels, the
// callbacks and the tree factories are the ones this module knows, the same
// cells are made here in one native pass instead, over the same conversion
// of a sparse matrix (SciPy's tocsr or tocsc) and in the same term order:
// the kernels would call back once per term through the Python call
// protocol.
#include <optional>
#include <vector>

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/mlinexpr/mlinexpr.h"
#include "arrayexpr/operands.h"
#include "arrays/sparse_operand.h"
#include "arrays/sparse_views.h"
#include "cells/cell_build.h"
#include "kernels/matmul_plan.h"
#include "runtime/lazy_modules.h"
#include "mnlexpr.h"

namespace arrayexpr::mnlexpr {

using operand::Kind;
using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::hold;
using tnx::Index;
using tnx::own;

namespace {

// ---- terms and cells --------------------------------------------------------------

// The cell of the sum of the terms in a tuple (what _sum_terms makes): one
// term stands for itself, none or several make one sum node.
py::object sum_cell(py::handle make_cell, py::handle plus, py::handle terms) {
    if (PyTuple_GET_SIZE(terms.ptr()) == 1)
        return call(make_cell, PyTuple_GET_ITEM(terms.ptr(), 0));
    return call(make_cell, own(PyObject_Call(plus.ptr(), terms.ptr(), nullptr)));
}

// The factories of a product, looked up once: the tree layer's and the
// module's as bound now.
struct TreeProducts {
    py::object constant = tree_factory(TNX_NAME("_from_constant"));
    py::object multiply = tree_factory(TNX_NAME("_from_multiply"));
    py::object plus = tree_factory(TNX_NAME("_from_plus"));
    py::object make_cell = TNX_GLOBAL("NLExpr");
    tnx::FloatCache floats;

    // The products are made with the collector paused (product_cells): the
    // layer's own builders, given trees and floats, run no Python code.
    bool native() const { return tree_layer_as_bound(); }

    // A stored entry times a tree: the tree itself for an entry equal to 1.
    py::object scaled(double entry, PyObject *tree) {
        if (entry == 1.0) return hold(tree);
        py::object leaf = call(constant, py::handle(floats.get(entry)));
        return call(multiply, leaf, py::handle(tree));
    }

    py::object cell(const std::vector<py::object> &terms) {
        py::object tuple = own(PyTuple_New(static_cast<Py_ssize_t>(terms.size())));
        for (size_t k = 0; k < terms.size(); ++k)
            PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(k), Py_NewRef(terms[k].ptr()));
        return sum_cell(make_cell, plus, tuple);
    }
};

// An entry of a sparse matrix times a tree, as the sparse callbacks take
// them: the tree itself for an entry equal to 1, else the product node
// (constant, tree).
py::object scaled_tree(py::handle entry, py::handle tree) {
    if (tnx::compare(entry, py::float_(1.0), Py_EQ)) return hold(tree.ptr());
    py::object constant = call(tree_factory(TNX_NAME("_from_constant")), entry);
    return call(tree_factory(TNX_NAME("_from_multiply")), constant, tree);
}

// ---- the kernels' route -----------------------------------------------------------

py::object mnlexpr_class() { return TNX_GLOBAL("MNLExpr"); }

py::object trees_of(py::handle value) {
    return call_method(mnlexpr_class(), TNX_NAME("_coerce_to_exprtree_array"), value);
}

py::object callback(PyObject *name) { return get_attr(mnlexpr_class(), name); }

// kernel(a, b, f_multiply=..., f_sum=...), the kernel being the module
// global of that name.
py::object kernel_product(PyObject *kernel, py::handle a, py::handle b, py::handle f_multiply,
                          py::handle f_sum) {
    return tnx::global_object(kernel)(a, b, py::arg("f_multiply") = f_multiply,
                                      py::arg("f_sum") = f_sum);
}

// ---- the native route -------------------------------------------------------------

// Whether the module global `kernel` is still _toolbox's own.
bool toolbox_kernel(PyObject *kernel) {
    py::object toolbox = own(PyImport_ImportModule("tarnexpy._toolbox"));
    return tnx::global_object(kernel).is(get_attr(toolbox, kernel));
}

template <tnx::MemberBody Body>
bool is_own(py::handle fn) {
    return tnx::native_impl_of(fn.ptr()) == &tnx::native<Body>;
}

// The cells of the product: for each result position of the plan, the sum
// of term(a, b) over the pairs (a, b) that `walk` hands out there.
template <class Walk, class Term>
py::object native_cells(const tnx::MatmulPlan &plan, TreeProducts &products, Walk &&walk,
                        Term &&term) {
    std::vector<py::object> terms;
    return mlinexpr::product_cells(plan, walk, [&](auto &each_pair) {
        terms.clear();
        each_pair([&](auto a, auto b) { terms.push_back(term(a, b)); });
        return products.cell(terms);
    });
}

// left @ right of two tree arrays.
std::optional<py::object> native_dense(py::handle left, py::handle right, py::handle f_multiply,
                                       py::handle f_sum) {
    TreeProducts products;
    if (!toolbox_kernel(TNX_NAME("_dense_matmul_kernel")) || !is_own<sum_terms>(f_sum) ||
        !f_multiply.is(products.multiply) || !products.native())
        return std::nullopt;
    tnx::ObjectArrayView a(left.ptr()), b(right.ptr());
    if (!a.c_contiguous() || !b.c_contiguous()) return std::nullopt;
    const auto plan = tnx::plan_matmul(a.shape(), b.shape());
    if (!plan) return std::nullopt;  // the kernel names the misfit
    const std::span<PyObject *> x = a.span(), y = b.span();
    return native_cells(*plan, products, [&](auto &&cell) { tnx::dense_pairs(*plan, cell); },
                        [&](Index i, Index j) {
                            return call(products.multiply, py::handle(x[i]), py::handle(y[j]));
                        });
}

// matrix @ trees (`matrix_left`) or trees @ matrix, the matrix sparse.
std::optional<py::object> native_sparse(const tnx::SparseOperand &matrix, py::handle trees,
                                        bool matrix_left, py::handle f_multiply,
                                        py::handle f_sum) {
    TreeProducts products;
    const bool own_multiply = matrix_left ? is_own<multiply_term_sparse_left>(f_multiply)
                                          : is_own<multiply_term_sparse_right>(f_multiply);
    PyObject *kernel = matrix_left ? TNX_NAME("_sparse_left_matmul_kernel")
                                   : TNX_NAME("_sparse_right_matmul_kernel");
    if (!toolbox_kernel(kernel) || !own_multiply || !is_own<sum_terms>(f_sum) ||
        !products.native())
        return std::nullopt;
    tnx::ObjectArrayView cells(trees.ptr());
    if (!cells.c_contiguous() || matrix.ndim() != 2) return std::nullopt;
    // The kernel's conversion: its rows for a matrix on the left, its
    // columns for one on the right; SciPy follows the stored indices.
    py::object compressed =
        call_method(matrix.checked(), matrix_left ? TNX_NAME("tocsr") : TNX_NAME("tocsc"));
    py::object float64 = get_attr(tnx::numpy(), TNX_NAME("float64"));
    if (!tnx::compare(get_attr(compressed, TNX_NAME("dtype")), float64, Py_EQ))
        return std::nullopt;  // other entries reach the callbacks as they are
    const std::span<PyObject *> t = cells.span();
    // Planned by the dimensions of the structure walked, which the view has
    // checked the stored indices against.
    auto walk = [&](const tnx::CompressedView &view) -> std::optional<py::object> {
        const Index stored[] = {view.nrows(), view.ncols()};
        const auto plan = matrix_left ? tnx::plan_matmul(stored, cells.shape())
                                      : tnx::plan_matmul(cells.shape(), stored);
        if (!plan) return std::nullopt;
        return view.visit([&](const auto &m) {
            if (matrix_left)
                return native_cells(
                    *plan, products, [&](auto &&cell) { tnx::sparse_left_pairs(*plan, m, cell); },
                    [&](double v, Index j) { return products.scaled(v, t[j]); });
            return native_cells(
                *plan, products, [&](auto &&cell) { tnx::sparse_right_pairs(*plan, m, cell); },
                [&](Index i, double v) { return products.scaled(v, t[i]); });
        });
    };
    if (matrix_left) return walk(tnx::CsrView(compressed));
    return walk(tnx::CscView(compressed));
}

// Operands multiplied as arrays of trees, on either side.
constexpr operand::Kinds kDense = {Kind::NdArray, Kind::MVar, Kind::MLinExpr, Kind::MQuadExpr,
                                   Kind::MNLExpr};
constexpr operand::Kinds kDenseReflected = {Kind::NdArray, Kind::MVar, Kind::MLinExpr,
                                            Kind::MQuadExpr};

py::object dense_product(py::handle left, py::handle right) {
    py::object f_multiply = tree_factory(TNX_NAME("_from_multiply"));
    py::object f_sum = callback(TNX_NAME("_sum_terms"));
    std::optional<py::object> out = native_dense(left, right, f_multiply, f_sum);
    if (!out)
        out = kernel_product(TNX_NAME("_dense_matmul_kernel"), left, right, f_multiply, f_sum);
    return call(mnlexpr_class(), *out);
}

py::object sparse_product(py::handle given, py::handle trees, bool matrix_left) {
    // The native walk and the kernel it may fall back to take this one read.
    const tnx::SparseOperand sparse(given);
    py::handle matrix = sparse.matrix();
    py::object f_multiply = callback(matrix_left ? TNX_NAME("_multiply_term_sparse_left")
                                                 : TNX_NAME("_multiply_term_sparse_right"));
    py::object f_sum = callback(TNX_NAME("_sum_terms"));
    std::optional<py::object> out = native_sparse(sparse, trees, matrix_left, f_multiply, f_sum);
    if (!out) {
        out = matrix_left ? kernel_product(TNX_NAME("_sparse_left_matmul_kernel"), matrix, trees,
                                           f_multiply, f_sum)
                          : kernel_product(TNX_NAME("_sparse_right_matmul_kernel"), trees,
                                           matrix, f_multiply, f_sum);
    }
    return call(mnlexpr_class(), *out);
}

// self @ other (`self_left`) or other @ self; the operands are converted to
// trees in product order.
py::object matrix_product(py::handle self, py::handle other, bool self_left) {
    tnx::numpy();
    tnx::scipy_sparse();
    if (operand::is_any(self_left ? kDense : kDenseReflected, other)) {
        py::object left = trees_of(self_left ? self : other);
        py::object right = trees_of(self_left ? other : self);
        return dense_product(left, right);
    }
    if (operand::is(Kind::Sparse, other)) return sparse_product(other, trees_of(self), !self_left);
    return tnx::not_implemented();
}

}  // namespace

// ---- callbacks ----------------------------------------------------------------------

py::object sum_terms(PyObject *const *args) {
    py::object terms = own(PySequence_Tuple(args[0]));
    return sum_cell(TNX_GLOBAL("NLExpr"), tree_factory(TNX_NAME("_from_plus")), terms);
}

py::object multiply_term_sparse_right(PyObject *const *args) {
    return scaled_tree(args[1], args[0]);
}

py::object multiply_term_sparse_left(PyObject *const *args) {
    return scaled_tree(args[0], args[1]);
}

// ---- operators ----------------------------------------------------------------------

py::object matmul(PyObject *const *args) { return matrix_product(args[0], args[1], true); }

py::object rmatmul(PyObject *const *args) { return matrix_product(args[0], args[1], false); }

}  // namespace arrayexpr::mnlexpr
