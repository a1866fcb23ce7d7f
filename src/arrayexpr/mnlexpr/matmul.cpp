// MNLExpr: matrix products. The operands become arrays of trees, and a
// product kernel of _toolbox pairs their cells: each term is one product
// node, each result cell one sum node over its terms (a single term stands
// for itself). A sparse matrix goes to its kernel as it is; its entries
// become constant leaves one at a time, and an entry equal to 1 costs no node.
#include "arrayexpr/class_bodies.h"
#include "arrayexpr/operands.h"
#include "runtime/lazy_modules.h"
#include "mnlexpr.h"

namespace arrayexpr::mnlexpr {

using operand::Kind;
using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::hold;
using tnx::own;

namespace {

// kernel(a, b, f_multiply=..., f_sum=MNLExpr._sum_terms), the kernel being
// the module global of that name.
py::object product(const char *kernel, py::handle a, py::handle b, py::handle f_multiply) {
    py::object cls = TNX_GLOBAL("MNLExpr");
    py::object out = tnx::global_object(tnx::interned(kernel))(
        a, b, py::arg("f_multiply") = f_multiply,
        py::arg("f_sum") = get_attr(cls, TNX_NAME("_sum_terms")));
    return call(cls, out);
}

py::object trees_of(py::handle value) {
    return call_method(TNX_GLOBAL("MNLExpr"), TNX_NAME("_coerce_to_exprtree_array"), value);
}

// Operands multiplied as arrays of trees, on either side.
constexpr operand::Kinds kDense = {Kind::NdArray, Kind::MVar, Kind::MLinExpr, Kind::MQuadExpr,
                                   Kind::MNLExpr};
constexpr operand::Kinds kDenseReflected = {Kind::NdArray, Kind::MVar, Kind::MLinExpr,
                                            Kind::MQuadExpr};

// An entry of a sparse matrix times a tree: the tree itself for an entry
// equal to 1, else the product node (constant, tree).
py::object scaled_tree(py::handle entry, py::handle tree) {
    if (tnx::compare(entry, py::float_(1.0), Py_EQ)) return hold(tree.ptr());
    py::object constant = call(tree_factory(TNX_NAME("_from_constant")), entry);
    return call(tree_factory(TNX_NAME("_from_multiply")), constant, tree);
}

}  // namespace

py::object sum_terms(PyObject *const *args) {
    py::handle terms = args[0];
    py::object make_cell = TNX_GLOBAL("NLExpr");
    if (tnx::length(terms) == 1) return call(make_cell, tnx::item_at(terms, 0));
    py::object children = own(PySequence_Tuple(terms.ptr()));
    py::object plus = tree_factory(TNX_NAME("_from_plus"));
    return call(make_cell, own(PyObject_Call(plus.ptr(), children.ptr(), nullptr)));
}

py::object multiply_term_sparse_right(PyObject *const *args) {
    return scaled_tree(args[1], args[0]);
}

py::object multiply_term_sparse_left(PyObject *const *args) {
    return scaled_tree(args[0], args[1]);
}

py::object matmul(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    tnx::scipy_sparse();
    if (operand::is_any(kDense, other)) {
        py::object left = trees_of(self);
        py::object right = trees_of(other);
        return product("_dense_matmul_kernel", left, right,
                       tree_factory(TNX_NAME("_from_multiply")));
    }
    if (operand::is(Kind::Sparse, other))
        return product("_sparse_right_matmul_kernel", trees_of(self), other,
                       get_attr(TNX_GLOBAL("MNLExpr"), TNX_NAME("_multiply_term_sparse_right")));
    return tnx::not_implemented();
}

py::object rmatmul(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    tnx::numpy();
    tnx::scipy_sparse();
    if (operand::is_any(kDenseReflected, other)) {
        py::object left = trees_of(other);
        py::object right = trees_of(self);
        return product("_dense_matmul_kernel", left, right,
                       tree_factory(TNX_NAME("_from_multiply")));
    }
    if (operand::is(Kind::Sparse, other))
        return product("_sparse_left_matmul_kernel", other, trees_of(self),
                       get_attr(TNX_GLOBAL("MNLExpr"), TNX_NAME("_multiply_term_sparse_left")));
    return tnx::not_implemented();
}

}  // namespace arrayexpr::mnlexpr
