// The class MNLExpr: arrays of nonlinear expressions. The member table, the
// constructor, the shape properties, the single element, the text form, the
// comparisons and the hand-over to the model; the other members live in the
// files of this folder by topic (see mnlexpr.h).
#include "mnlexpr.h"

#include "arrayexpr/cell_arrays.h"
#include "arrayexpr/class_bodies.h"
#include "arrayexpr/operands.h"
#include "arrays/operand_fit.h"
#include "runtime/lazy_modules.h"
#include "runtime/raise_errors.h"
#include "docs.h"

namespace arrayexpr {

namespace mnlexpr {

using operand::Kind;
using tnx::call_method;
using tnx::get_attr;

namespace {

// Raises the package's error with the code TNX.ERROR_INVALID_ARGUMENT, which is looked up from the
// module global on each call. Because it is [[noreturn]], ne, le and ge can end on this call
// without a return statement; removing the attribute would leave those bodies returning nothing.
[[noreturn]] void refuse_comparison(const char *message) {
    py::object code = get_attr(TNX_GLOBAL("TNX"), TNX_NAME("ERROR_INVALID_ARGUMENT"));
    tnx::throw_tarnex_error(code, py::str(message));
}

// Message shared by the fallback of eq and by le and ge; ne raises its own message instead.
constexpr const char *kNotYEqualsF = "Nonlinear constraints must take the form y=f(x)";

}  // namespace

// Stores the element array as given, with no check of its type or cells. The new MNLExpr therefore
// holds the very cells of that array, and getitem relies on this to return views that change along
// with self.
py::object init(PyObject *const *args) {
    tnx::set_attr(args[0], TNX_NAME("_nlearr"), args[1]);
    return py::none();
}

// Shape is taken from the element array through data_shape. Size and ndim are the array's own
// attributes, read on each access, so they always follow the current _nlearr.
py::object shape(PyObject *const *args) {
    return tnx::data_shape(nlearr_of(args[0]), "expression array");
}
py::object size(PyObject *const *args) { return get_attr(nlearr_of(args[0]), TNX_NAME("size")); }
py::object ndim(PyObject *const *args) { return get_attr(nlearr_of(args[0]), TNX_NAME("ndim")); }

// ndarray.item() returns the one cell of an array of size 1 and raises for any other size. The
// copy gives the caller a cell of its own, so a later setitem on self, which replaces _root in
// self's cells, does not reach it.
py::object item(PyObject *const *args) {
    py::object cell = call_method(nlearr_of(args[0]), TNX_NAME("item"));
    return call_method(cell, TNX_NAME("copy"));
}

// The call to tnx::numpy() makes sure NumPy is imported before the element array is formatted cell
// by cell.
py::object repr(PyObject *const *args) {
    py::handle self = args[0];
    tnx::numpy();
    py::object nlearr = nlearr_of(self);
    return cells::text_form("MNLExpr", tnx::data_shape(nlearr, "expression array"), "", nlearr);
}

// ---- comparisons ------------------------------------------------------------------

// y == f(x): the variable side builds the description. Its own comparison is
// asked directly, without Python's reflected fallback, which would bring an
// operand that declines straight back here.
py::object eq(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    if (operand::is(Kind::MVar, other) || operand::is(Kind::Var, other)) {
        // The type's comparison slot may be null; only a type that defines one is asked. The slot
        // is called with other first, so it receives (other, self), as in y == f(x).
        if (richcmpfunc compare = Py_TYPE(other.ptr())->tp_richcompare) {
            py::object result = tnx::own(compare(other.ptr(), self.ptr(), Py_EQ));
            // NotImplemented from the variable side means it declined. The call then falls through
            // to the error rather than returning NotImplemented, which would let Python try
            // another comparison.
            if (!result.is(tnx::not_implemented())) return result;
        }
    }
    refuse_comparison(kNotYEqualsF);
}

// None of these three look at the operand; every call raises.
py::object ne(PyObject *const *) { refuse_comparison("Inequality constraints not supported"); }
py::object le(PyObject *const *) { refuse_comparison(kNotYEqualsF); }
py::object ge(PyObject *const *) { refuse_comparison(kNotYEqualsF); }

// The model receives the result variable first and this expression second: addGenConstrNL(resvar,
// self, name).
py::object add_as_constr(PyObject *const *args) {
    py::handle self = args[0], model = args[1], resvar = args[2], name = args[3];
    return call_method(model, TNX_NAME("addGenConstrNL"), resvar, self, name);
}

}  // namespace mnlexpr

namespace {

using tnx::MemberDef;
using tnx::MemberKind;
using tnx::native;
using namespace mnlexpr;

// Order of creation: the class namespace lists the members in this order.
const MemberDef kMembers[] = {
    {MemberKind::Method, {"__init__", "self, nlearr", native<init>, nullptr}},
    {MemberKind::Method, {"__repr__", "self", native<repr>, nullptr}},
    {MemberKind::StaticMethod,
     {"_coerce_to_exprtree_array", "value", native<coerce_to_exprtree_array>, nullptr}},
    {MemberKind::ClassMethod, {"_from_ndarray", "cls, fromobj", native<from_ndarray>, nullptr}},
    {MemberKind::ClassMethod, {"_from_mvar", "cls, fromobj", native<from_mvar>, nullptr}},
    {MemberKind::ClassMethod, {"_from_mlinexpr", "cls, fromobj", native<from_trees>, nullptr}},
    {MemberKind::ClassMethod, {"_from_mquadexpr", "cls, fromobj", native<from_trees>, nullptr}},
    {MemberKind::Method,
     {"_addAsConstr", "self, model, resvar, name", native<add_as_constr>, nullptr}},
    {MemberKind::Property, {"shape", "self", native<shape>, nullptr}},
    {MemberKind::Property, {"size", "self", native<size>, nullptr}},
    {MemberKind::Property, {"ndim", "self", native<ndim>, nullptr}},
    {MemberKind::Method, {"__getitem__", "self, obj", native<getitem>, nullptr}},
    {MemberKind::Method, {"__setitem__", "self, obj, value", native<setitem>, nullptr}},
    {MemberKind::Method, {"item", "self", native<item>, nullptr}},
    {MemberKind::Method, {"_dispatch_unary_op", "self, func", native<dispatch_unary_op>, nullptr}},
    {MemberKind::Method,
     {"_idispatch_unary_op", "self, func", native<idispatch_unary_op>, nullptr}},
    {MemberKind::Method,
     {"_dispatch_binary_op", "self, other, func", native<dispatch_binary_op>, nullptr}},
    {MemberKind::Method,
     {"_rdispatch_binary_op", "self, other, func", native<rdispatch_binary_op>, nullptr}},
    {MemberKind::Method,
     {"_idispatch_binary_op", "self, other, func", native<idispatch_binary_op>, nullptr}},
    {MemberKind::Method, {"__eq__", "self, other", native<eq>, nullptr}},
    {MemberKind::Method, {"__ne__", "self, other", native<ne>, nullptr}},
    {MemberKind::Method, {"__le__", "self, other", native<le>, nullptr}},
    {MemberKind::Method, {"__ge__", "self, other", native<ge>, nullptr}},
    {MemberKind::Method, {"__neg__", "self", native<neg>, nullptr}},
    {MemberKind::Method, {"__add__", "self, other", native<add>, nullptr}},
    {MemberKind::Method, {"__radd__", "self, other", native<radd>, nullptr}},
    {MemberKind::Method, {"__iadd__", "self, other", native<iadd>, nullptr}},
    {MemberKind::Method, {"__sub__", "self, other", native<sub>, nullptr}},
    {MemberKind::Method, {"__rsub__", "self, other", native<rsub>, nullptr}},
    {MemberKind::Method, {"__isub__", "self, other", native<isub>, nullptr}},
    {MemberKind::Method, {"__mul__", "self, other", native<mul>, nullptr}},
    {MemberKind::Method, {"__rmul__", "self, other", native<rmul>, nullptr}},
    {MemberKind::Method, {"__imul__", "self, other", native<imul>, nullptr}},
    {MemberKind::Method, {"__pow__", "self, other", native<pow>, nullptr}},
    {MemberKind::Method, {"__rpow__", "self, other", native<rpow>, nullptr}},
    {MemberKind::Method, {"__ipow__", "self, other", native<ipow>, nullptr}},
    {MemberKind::Method, {"__truediv__", "self, other", native<truediv>, nullptr}},
    {MemberKind::Method, {"__rtruediv__", "self, other", native<rtruediv>, nullptr}},
    {MemberKind::Method, {"__itruediv__", "self, other", native<itruediv>, nullptr}},
    {MemberKind::StaticMethod, {"_sum_terms", "terms", native<sum_terms>, nullptr}},
    {MemberKind::StaticMethod,
     {"_multiply_term_sparse_right", "left_tree, right", native<multiply_term_sparse_right>,
      nullptr}},
    {MemberKind::StaticMethod,
     {"_multiply_term_sparse_left", "left, right_tree", native<multiply_term_sparse_left>,
      nullptr}},
    {MemberKind::Method, {"__matmul__", "self, other", native<matmul>, nullptr}},
    {MemberKind::Method, {"__rmatmul__", "self, other", native<rmatmul>, nullptr}},
    {MemberKind::Method, {"sum", "self, axis=None", native<sum>, mnlexpr_docs::kSum}},
};

}  // namespace

// Pairs the class docstring with kMembers, so the class namespace gets the members in the table's
// order.
ClassBody mnlexpr_body() { return ClassBody{mnlexpr_docs::kClass, {tnx::MemberList(kMembers)}}; }

}  // namespace arrayexpr
