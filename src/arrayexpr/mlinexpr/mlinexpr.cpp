// The class MLinExpr: arrays of linear expressions. The member table, the
// constructor, the form test and the shape properties; the other members
// live in the other files of this folder by topic (see mlinexpr.h).
#include "mlinexpr.h"

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/expr_operators.h"
#include "runtime/lazy_modules.h"
#include "docs.h"

namespace arrayexpr {

namespace mlinexpr {

using tnx::compare;
using tnx::get_attr;
using tnx::is_instance;
using tnx::set_attr;

// Returns the type that linexpr_type() reports as an object that can be called or checked against.
// It raises TypeError instead of returning when no type is bound, so callers never get a null
// handle.
py::object linexpr_class() {
    PyTypeObject *type = linexpr_type();
    if (!type) throw py::type_error("LinExpr is not bound");
    return tnx::hold(reinterpret_cast<PyObject *>(type));
}

// Builds a compact-form instance by calling cls with keyword arguments only. The call reaches init
// with wraponly left None and both matmulparts and b set. parts is a sequence of (A, x) pairs that
// check_part accepts, and b is the ndarray of constants.
py::object new_compact(py::handle cls, py::handle parts, py::handle b) {
    return cls(py::arg("matmulparts") = parts, py::arg("b") = b);
}

// True only when the array's dtype compares equal to numpy.dtype(numpy.float64). A float32 or
// object array fails, even when its values could be converted.
bool has_float64_dtype(py::handle array) {
    py::handle np = tnx::numpy();
    py::object float64 =
        tnx::call(get_attr(np, TNX_NAME("dtype")), get_attr(np, TNX_NAME("float64")));
    return compare(get_attr(array, TNX_NAME("dtype")), float64, Py_EQ);
}

// Tests with numpy.issubdtype against numpy.integer, so signed and unsigned integers of any width
// pass, while bool and float arrays do not.
bool has_integer_dtype(py::handle array) {
    py::handle np = tnx::numpy();
    return tnx::truth(tnx::call(get_attr(np, TNX_NAME("issubdtype")),
                                get_attr(array, TNX_NAME("dtype")),
                                get_attr(np, TNX_NAME("integer"))));
}

// Checks the parts of a compact value against its holder. Each part goes to check together with
// sp, in iteration order, and the first failing check ends the loop by raising.
void check_compact_parts(py::handle holder, py::handle parts, PartCheck check, py::handle sp) {
    // A holder with elements may take any number of parts. A holder with zero elements passes only
    // with an empty parts list: a b of shape (0, 3) with one part fails the require.
    bool sized = compare(get_attr(holder, TNX_NAME("size")), py::int_(0), Py_GT);
    if (!sized) sized = tnx::length(parts) == 0;
    require(sized);
    // PyIter_Next returns null both at the end and on an error. The PyErr_Occurred test after the
    // loop is what turns an iteration error into a raised exception instead of a silent stop.
    py::object each = tnx::own(PyObject_GetIter(parts.ptr()));
    while (PyObject *part = PyIter_Next(each.ptr())) check(tnx::own(part), sp);
    if (PyErr_Occurred()) throw py::error_already_set();
}

namespace {

// Writes all three fields that hold the two forms in one step. Callers pass None for the fields of
// the form not in use, which is the pairing is_compact_property later requires.
void set_forms(py::handle self, py::handle learr, py::handle parts, py::handle constant) {
    set_attr(self, TNX_NAME("_learr"), learr);
    set_attr(self, TNX_NAME("_matmulparts"), parts);
    set_attr(self, TNX_NAME("_const"), constant);
}

// The checks of one part (A, x) of a compact constructor call.
void check_part(py::handle part, py::handle sp) {
    // The unpack requires each part to have exactly two items: the matrix and its variables.
    auto [A, x] = tnx::unpack<2>(part);
    // A must be a scipy csr_matrix with float64 values and integer index arrays. Another sparse
    // format, such as csc, fails here rather than being converted.
    require(is_instance(A, get_attr(sp, TNX_NAME("csr_matrix"))));
    require(has_float64_dtype(get_attr(A, TNX_NAME("data"))));
    require(has_integer_dtype(get_attr(A, TNX_NAME("indptr"))));
    require(has_integer_dtype(get_attr(A, TNX_NAME("indices"))));
    auto [nrows, ncols] = tnx::unpack<2>(get_attr(A, TNX_NAME("shape")));
    require(is_instance(x, TNX_GLOBAL("MVar")));
    // x must be one-dimensional with one variable per column of A, so that A @ x is defined. For
    // example, A of shape (4, 6) needs x of shape (6,).
    require(compare(get_attr(x, TNX_NAME("shape")), py::make_tuple(ncols), Py_EQ));
}

}  // namespace

// ---- constructor ----------------------------------------------------------------

py::object init(PyObject *const *args) {
    // There are two exclusive forms: wraponly alone gives the full form, and matmulparts with b
    // gives the compact form. Mixing them, or giving neither, fails a require.
    py::handle self = args[0], wraponly = args[1], matmulparts = args[2], b = args[3];
    py::handle sp = tnx::scipy_sparse();
    py::handle np = tnx::numpy();
    py::object ndarray = get_attr(np, TNX_NAME("ndarray"));
    if (!wraponly.is_none()) {
        require(matmulparts.is_none());
        require(b.is_none());
        require(is_instance(wraponly, ndarray));
        // The full form stores wraponly itself as _learr and sets the compact fields to None.
        set_forms(self, wraponly, py::none(), py::none());
        return py::none();
    }
    require(!matmulparts.is_none());
    require(!b.is_none());
    require(is_instance(b, ndarray));
    // Here b is the holder, so the size of the constants decides whether parts may be present. The
    // check runs before set_forms, so a failed check leaves self's fields unwritten.
    check_compact_parts(b, matmulparts, check_part, sp);
    set_forms(self, py::none(), matmulparts, b);
    return py::none();
}

// ---- form test and shape ---------------------------------------------------------

py::object is_compact_property(PyObject *const *args) {
    // The form is read from _matmulparts alone. The other two fields are then checked to match it,
    // so a half-set object raises here instead of being taken for either form.
    py::handle self = args[0];
    const bool compact = !parts_of(self).is_none();
    if (compact) {
        require(!const_of(self).is_none());
        require(learr_of(self).is_none());
    } else {
        require(const_of(self).is_none());
        require(!learr_of(self).is_none());
    }
    return py::bool_(compact);
}

namespace {

// The array that defines the shape: _const when compact, else _learr.
py::object shaping_array(py::handle self) {
    // ndim and size both read through here, so they follow the same array that shape reports on.
    return is_compact(self) ? const_of(self) : learr_of(self);
}

}  // namespace

// Reports the dimension count of _const in the compact form or of _learr in the full form.
py::object ndim(PyObject *const *args) {
    return get_attr(shaping_array(args[0]), TNX_NAME("ndim"));
}

py::object shape(PyObject *const *args) {
    py::handle self = args[0];
    py::handle np = tnx::numpy();
    // The full form reports the shape of the expression array. The label only names that array to
    // data_shape.
    if (!is_compact(self)) return tnx::data_shape(learr_of(self), "expression array");
    py::object constant = const_of(self);
    // A numpy.matrix constant fails the require. Other ndarrays give the compact shape directly.
    require(!is_instance(constant, get_attr(np, TNX_NAME("matrix"))));
    return tnx::data_shape(constant, "constant array");
}

// Element count of the shaping array; for example, a shape of (3, 4) gives 12 whichever form self
// is in.
py::object size(PyObject *const *args) {
    return get_attr(shaping_array(args[0]), TNX_NAME("size"));
}

// Reads the element count of _const directly, with no form test. It therefore yields a number only
// in the compact form, where _const is an array.
py::object leading_adim(PyObject *const *args) {
    return get_attr(const_of(args[0]), TNX_NAME("size"));
}

// Decides whether a result shape can stay compact: at most two dimensions, with at most one of
// them longer than 1. For example, (1, 5) and (7,) pass, (3, 4) fails, and () passes with no
// entries.
py::object allows_compact(PyObject *const *args) {
    py::handle shape = args[0];
    const Py_ssize_t ndim = tnx::length(shape);
    // Every entry is compared, also when there are too many of them.
    Py_ssize_t longer = 0;
    // Entries are compared as Python objects with >, so each entry must support comparison with an
    // int. An error raised during iteration is reported after the loop.
    py::object entries = tnx::own(PyObject_GetIter(shape.ptr()));
    py::int_ one(1);
    while (PyObject *entry = PyIter_Next(entries.ptr()))
        longer += compare(tnx::own(entry), one, Py_GT);
    if (PyErr_Occurred()) throw py::error_already_set();
    // The dimension limit is separate from the count: (1, 1, 1) fails on ndim alone even though no
    // entry exceeds 1.
    return py::bool_(ndim <= 2 && longer <= 1);
}

}  // namespace mlinexpr

namespace {

using tnx::MemberDef;
using tnx::MemberKind;
using tnx::native;
using namespace mlinexpr;
namespace docs = mlinexpr_docs;

// Order of creation: the class namespace lists the members in this order.
// The members of indexing, item assignment, sums, the operators and the
// matrix products take the places the comments mark.
const MemberDef kMembers[] = {
    {MemberKind::Method,
     {"__init__", "self, wraponly=None, matmulparts=None, b=None", native<init>, nullptr}},
    {MemberKind::Property, {"_is_compact", "self", native<is_compact_property>, nullptr}},
    {MemberKind::Property, {"ndim", "self", native<ndim>, docs::kNdim}},
    {MemberKind::Property, {"shape", "self", native<shape>, docs::kShape}},
    {MemberKind::Property, {"size", "self", native<size>, docs::kSize}},
    {MemberKind::Property, {"_leading_adim", "self", native<leading_adim>, nullptr}},
    {MemberKind::StaticMethod, {"_allows_compact", "shape", native<allows_compact>, nullptr}},
    {MemberKind::ClassMethod, {"zeros", "cls, shape", native<zeros>, docs::kZeros}},
    {MemberKind::ClassMethod, {"_zeros_full", "cls, shape", native<zeros_full>, nullptr}},
    {MemberKind::Method, {"_add_matmul_part", "self, A, x", native<add_matmul_part>, nullptr}},
    {MemberKind::Method, {"_concat_matmulparts", "self", native<concat_matmulparts>, nullptr}},
    {MemberKind::Method, {"_extract_Axb", "self", native<extract_Axb>, nullptr}},
    {MemberKind::ClassMethod,
     {"_from_compact_affine_expr", "cls, x_left=None, A=None, x_right=None, b=None",
      native<from_compact_affine_expr>, nullptr}},
    {MemberKind::ClassMethod,
     {"_from_matmul_right", "cls, A, x", native<from_matmul_right>, nullptr}},
    {MemberKind::ClassMethod,
     {"_from_matmul_right_ndarray", "cls, A, x", native<from_matmul_right_ndarray>, nullptr}},
    {MemberKind::ClassMethod,
     {"_from_matmul_right_spmatrix", "cls, A, x", native<from_matmul_right_spmatrix>, nullptr}},
    {MemberKind::ClassMethod,
     {"_from_matmul_left", "cls, x, A", native<from_matmul_left>, nullptr}},
    {MemberKind::ClassMethod,
     {"_from_matmul_left_ndarray", "cls, x, A", native<from_matmul_left_ndarray>, nullptr}},
    {MemberKind::ClassMethod,
     {"_from_matmul_left_spmatrix", "cls, x, A", native<from_matmul_left_spmatrix>, nullptr}},
    {MemberKind::ClassMethod,
     {"_from_mvar", "cls, fromobj, force_full=False", native<from_mvar>, nullptr}},
    {MemberKind::ClassMethod, {"_from_mvar_compact", "cls, x", native<from_mvar_compact>, nullptr}},
    {MemberKind::ClassMethod,
     {"_from_mvar_full", "cls, fromobj", native<from_mvar_full>, nullptr}},
    {MemberKind::ClassMethod, {"_from_var", "cls, fromobj", native<from_var>, nullptr}},
    {MemberKind::ClassMethod, {"_from_linexpr", "cls, fromobj", native<from_linexpr>, nullptr}},
    {MemberKind::ClassMethod, {"_from_linexprs", "cls, les", native<from_linexprs>, nullptr}},
    {MemberKind::Method, {"_convert_to_full", "self", native<convert_to_full>, nullptr}},
    {MemberKind::Method, {"_to_full", "self", native<to_full>, nullptr}},
    {MemberKind::Method, {"__repr__", "self", native<repr>, nullptr}},
    {MemberKind::Method, {"__getitem__", "self, obj", native<getitem>, nullptr}},
    {MemberKind::Method, {"item", "self", native<item>, docs::kItem}},
    {MemberKind::Method, {"__pos__", "self", native<expr_ops::pos>, nullptr}},
    {MemberKind::Method, {"__neg__", "self", native<expr_ops::neg>, nullptr}},
    {MemberKind::Method, {"__setitem__", "self, obj, value", native<setitem>, nullptr}},
    {MemberKind::Method,
     {"_setitem_linexpr", "self, obj, value", native<setitem_linexpr>, nullptr}},
    {MemberKind::Method,
     {"_setitem_mlinexpr", "self, obj, value", native<setitem_mlinexpr>, nullptr}},
    {MemberKind::Method,
     {"_setitem_iaddable", "self, obj, value", native<setitem_iaddable>, nullptr}},
    {MemberKind::Method, {"clear", "self", native<clear>, docs::kClear}},
    {MemberKind::Method, {"_clear_compact", "self", native<clear_compact>, nullptr}},
    {MemberKind::Method, {"_clear_full", "self", native<clear_full>, nullptr}},
    {MemberKind::Method, {"getConstant", "self", native<get_constant>, docs::kGetConstant}},
    {MemberKind::Method, {"copy", "self", native<copy>, docs::kCopy}},
    {MemberKind::Method, {"_copy_compact", "self", native<copy_compact>, nullptr}},
    {MemberKind::Method, {"_copy_full", "self", native<copy_full>, nullptr}},
    {MemberKind::Method, {"_flatten", "self", native<flatten>, nullptr}},
    {MemberKind::Method, {"_normalize", "self", native<normalize>, nullptr}},
    {MemberKind::Method, {"sum", "self, axis=None", native<sum>, docs::kSum}},
    {MemberKind::Method, {"getValue", "self", native<get_value>, docs::kGetValue}},
    {MemberKind::Method, {"__add__", "self, other", native<add>, nullptr}},
    {MemberKind::Method,
     {"_add_compact_mlinexpr", "self, other", native<add_compact_mlinexpr>, nullptr}},
    {MemberKind::Method,
     {"_add_compact_mlinexpr_compact", "self, other", native<add_compact_mlinexpr_compact>,
      nullptr}},
    {MemberKind::Method, {"_add_full_mlinexpr", "self, other", native<add_full_mlinexpr>, nullptr}},
    {MemberKind::Method, {"_add_full_ndarray", "self, other", native<add_full_ndarray>, nullptr}},
    {MemberKind::Method, {"__radd__", "self, other", native<expr_ops::radd<nonlinear>>, nullptr}},
    {MemberKind::Method, {"__iadd__", "self, other", native<iadd>, nullptr}},
    {MemberKind::Method,
     {"_iadd_compact_mlinexpr_compact", "self, other", native<iadd_compact_mlinexpr_compact>,
      nullptr}},
    {MemberKind::Method, {"_iadd_compact_var", "self, other", native<iadd_compact_var>, nullptr}},
    {MemberKind::Method,
     {"_iadd_compact_linexpr", "self, other", native<iadd_compact_linexpr>, nullptr}},
    {MemberKind::Method,
     {"_iadd_compact_mlinexpr", "self, other", native<iadd_compact_mlinexpr>, nullptr}},
    {MemberKind::Method, {"_iadd_full_scalar", "self, other", native<iadd_full_scalar>, nullptr}},
    {MemberKind::Method,
     {"_iadd_full_ndarray", "self, other", native<iadd_full_ndarray>, nullptr}},
    {MemberKind::Method,
     {"_iadd_full_mlinexpr", "self, other", native<iadd_full_mlinexpr>, nullptr}},
    {MemberKind::Method, {"__sub__", "self, other", native<expr_ops::sub<nonlinear>>, nullptr}},
    {MemberKind::Method, {"__rsub__", "self, other", native<expr_ops::rsub<nonlinear>>, nullptr}},
    {MemberKind::Method, {"__isub__", "self, other", native<expr_ops::isub>, nullptr}},
    {MemberKind::Method, {"__itruediv__", "self, other", native<expr_ops::itruediv>, nullptr}},
    {MemberKind::Method, {"__truediv__", "self, other", native<truediv>, nullptr}},
    {MemberKind::Method,
     {"__rtruediv__", "self, other",
      native<expr_ops::rtruediv<nonlinear, expr_ops::SparseNumerator::NonlinearFirst>>, nullptr}},
    {MemberKind::Method, {"__imul__", "self, other", native<imul>, nullptr}},
    {MemberKind::Method,
     {"_imul_compact_scalar", "self, value", native<imul_compact_scalar>, nullptr}},
    {MemberKind::Method,
     {"_imul_compact_ndarray", "self, arr", native<imul_compact_ndarray>, nullptr}},
    {MemberKind::Method,
     {"_imul_compact_spmatrix", "self, spmat", native<imul_compact_spmatrix>, nullptr}},
    {MemberKind::Method,
     {"_imul_full_spmatrix", "self, spmat", native<imul_full_spmatrix>, nullptr}},
    {MemberKind::Method, {"_imul_scalar", "self, other", native<imul_scalar>, nullptr}},
    {MemberKind::Method, {"_imul_ndarray", "self, other", native<imul_ndarray>, nullptr}},
    {MemberKind::Method, {"__mul__", "self, other", native<mul>, nullptr}},
    {MemberKind::Method,
     {"_mul_compact_ndarray", "self, other", native<mul_compact_ndarray>, nullptr}},
    {MemberKind::Method, {"_mul_ndarray_numpy", "self, other", native<mul_ndarray_numpy>, nullptr}},
    {MemberKind::Method,
     {"_mul_full_mlinexpr_mvar", "self, other", native<mul_full_mlinexpr_mvar>, nullptr}},
    {MemberKind::Method, {"__rmul__", "self, other", native<rmul>, nullptr}},
    {MemberKind::Method, {"__matmul__", "self, other", native<matmul>, nullptr}},
    {MemberKind::Method,
     {"_matmul_full_spmatrix_or_ndarray", "self, other", native<matmul_full_spmatrix_or_ndarray>,
      nullptr}},
    {MemberKind::Method, {"__rmatmul__", "self, other", native<rmatmul>, nullptr}},
    {MemberKind::Method,
     {"_rmatmul_full_spmatrix_or_ndarray", "self, other",
      native<rmatmul_full_spmatrix_or_ndarray>, nullptr}},
    {MemberKind::Method, {"__pow__", "self, other", native<power>, nullptr}},
    {MemberKind::Method, {"__rpow__", "self, other", native<expr_ops::rpower<nonlinear>>, nullptr}},
    {MemberKind::Method,
     {"_matmul_compact_spmatrix_or_ndarray", "self, spmat",
      native<matmul_compact_spmatrix_or_ndarray>, nullptr}},
    {MemberKind::Method,
     {"_rmatmul_compact_spmatrix_or_ndarray", "self, spmat",
      native<rmatmul_compact_spmatrix_or_ndarray>, nullptr}},
    {MemberKind::Method, {"_matmul_compact_mvar", "self, y", native<matmul_compact_mvar>, nullptr}},
    {MemberKind::Method, {"_matmul_full_mvar", "self, y", native<matmul_full_mvar>, nullptr}},
    {MemberKind::Method, {"_rmatmul_full_mvar", "self, y", native<rmatmul_full_mvar>, nullptr}},
    {MemberKind::Method,
     {"_rmatmul_compact_mvar", "self, y", native<rmatmul_compact_mvar>, nullptr}},
    {MemberKind::Method,
     {"_matmul_compact_mlinexpr", "self, ndle", native<matmul_compact_mlinexpr>, nullptr}},
    {MemberKind::Method,
     {"_matmul_compact_mlinexpr_compact", "self, ndle", native<matmul_compact_mlinexpr_compact>,
      nullptr}},
    {MemberKind::Method,
     {"_matmul_full_mlinexpr", "self, ndle", native<matmul_full_mlinexpr>, nullptr}},
    {MemberKind::StaticMethod, {"_split_lin_quad", "mixarr", native<split_lin_quad>, nullptr}},
    {MemberKind::Method, {"__le__", "self, rhs", native<expr_ops::le>, nullptr}},
    {MemberKind::Method, {"__ge__", "self, rhs", native<expr_ops::ge>, nullptr}},
    {MemberKind::Method, {"__eq__", "self, rhs", native<expr_ops::eq>, nullptr}},
    {MemberKind::Method, {"__ne__", "self, rhs", native<expr_ops::ne>, nullptr}},
};

}  // namespace

// Packs the class docstring and kMembers as the single member list of the class body.
ClassBody mlinexpr_body() { return ClassBody{mlinexpr_docs::kClass, {tnx::MemberList(kMembers)}}; }

}  // namespace arrayexpr
