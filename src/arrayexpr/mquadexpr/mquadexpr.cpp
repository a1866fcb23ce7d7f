// The class MQuadExpr: arrays of quadratic expressions. The member table, the
// constructor, the form test and the shape properties; the other members
// live in the other files of this folder by topic (see mquadexpr.h).
#include "mquadexpr.h"

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/expr_operators.h"
#include "arrays/operand_fit.h"
#include "runtime/lazy_modules.h"
#include "docs.h"

namespace arrayexpr {

namespace mquadexpr {

using tnx::compare;
using tnx::get_attr;
using tnx::is_instance;
using tnx::set_attr;

// The test is looked up by name on the MQuadExpr class, so whatever _allows_compact is bound there
// decides.
bool module_allows_compact(py::handle shape) {
    return tnx::truth(
        tnx::call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_allows_compact"), shape));
}

// part_count must be positive; otherwise nothing is merged and no triple is returned.
std::optional<std::array<py::object, 3>> merged_part(py::handle self) {
    if (part_count(self) <= 0) return std::nullopt;
    // Merging leaves exactly one part, so the first item is the whole quadratic content.
    tnx::call_method(self, TNX_NAME("_concat_quadparts"));
    return tnx::unpack<3>(tnx::item_at(parts_of(self), 0));
}

// Keyword arguments are used because __init__ takes qearr, quadparts and ndle, all defaulting to
// None.
py::object new_full(py::handle qearr, py::handle ndle) {
    return TNX_GLOBAL("MQuadExpr")(py::arg("qearr") = qearr, py::arg("ndle") = ndle);
}

py::object new_compact(py::handle quadparts, py::handle ndle) {
    return TNX_GLOBAL("MQuadExpr")(py::arg("quadparts") = quadparts, py::arg("ndle") = ndle);
}

// The result of in-place addition is stored back because __iadd__ may return a new object rather
// than change ndle.
void add_into_ndle(py::handle self, py::handle other) {
    py::object ndle = ndle_of(self);
    py::object sum = tnx::own(PyNumber_InPlaceAdd(ndle.ptr(), other.ptr()));
    set_attr(self, TNX_NAME("_ndle"), sum);
}

namespace {

// Callers pass None for exactly one of qearr and parts; _is_compact decides the form from whether
// parts is None.
void set_forms(py::handle self, py::handle qearr, py::handle parts, py::handle ndle) {
    set_attr(self, TNX_NAME("_qearr"), qearr);
    set_attr(self, TNX_NAME("_quadparts"), parts);
    set_attr(self, TNX_NAME("_ndle"), ndle);
}

// The checks of one part (x, Q, y) of a compact constructor call.
void check_part(py::handle part, py::handle sp) {
    // A part must be a three-item sequence, and unpacking fails on any other length.
    auto [x, Q, y] = tnx::unpack<3>(part);
    // Q must already be a COO matrix with float64 data and integer indices; _add_quadpart's
    // conversion yields this.
    require(is_instance(Q, get_attr(sp, TNX_NAME("coo_matrix"))));
    require(mlinexpr::has_float64_dtype(get_attr(Q, TNX_NAME("data"))));
    require(mlinexpr::has_integer_dtype(get_attr(Q, TNX_NAME("row"))));
    require(mlinexpr::has_integer_dtype(get_attr(Q, TNX_NAME("col"))));
    // For a Q of shape (2,3), x must be an MVar of shape (2,) and y an MVar of shape (3,).
    auto [m, n] = tnx::unpack<2>(get_attr(Q, TNX_NAME("shape")));
    py::object mvar = TNX_GLOBAL("MVar");
    require(is_instance(x, mvar));
    require(compare(get_attr(x, TNX_NAME("shape")), py::make_tuple(m), Py_EQ));
    require(is_instance(y, mvar));
    require(compare(get_attr(y, TNX_NAME("shape")), py::make_tuple(n), Py_EQ));
}

}  // namespace

// ---- constructor ----------------------------------------------------------------

py::object init(PyObject *const *args) {
    // The arguments follow the signature "self, qearr=None, quadparts=None, ndle=None" in the
    // member table.
    py::handle self = args[0], qearr = args[1], quadparts = args[2], ndle = args[3];
    tnx::numpy();
    // Both forms need the linear part; it carries the shape.
    require(!ndle.is_none());
    // The full form is chosen when qearr is given; then quadparts must be None and the cell
    // array's data shape must equal the linear part's shape.
    if (!qearr.is_none()) {
        require(quadparts.is_none());
        require(compare(tnx::data_shape(qearr, "expression array"),
                        get_attr(ndle, TNX_NAME("shape")), Py_EQ));
        set_forms(self, qearr, py::none(), ndle);
        return py::none();
    }
    // The compact form needs a part list and a shape that _allows_compact accepts, and each part
    // passes check_part.
    py::handle sp = tnx::scipy_sparse();
    require(!quadparts.is_none());
    require(module_allows_compact(get_attr(ndle, TNX_NAME("shape"))));
    mlinexpr::check_compact_parts(ndle, quadparts, check_part, sp);
    set_forms(self, py::none(), quadparts, ndle);
    return py::none();
}

// ---- form test and shape ---------------------------------------------------------

py::object is_compact_property(PyObject *const *args) {
    py::handle self = args[0];
    // The form is read from whether parts is None, and the rest of this function checks that the
    // other attributes agree with it.
    const bool compact = !parts_of(self).is_none();
    py::object ndle = ndle_of(self);
    require(!ndle.is_none());
    if (compact) {
        require(qearr_of(self).is_none());
        require(module_allows_compact(get_attr(ndle, TNX_NAME("shape"))));
    } else {
        py::object qearr = qearr_of(self);
        require(!qearr.is_none());
        // A full expression's cells must have exactly the linear part's shape.
        require(compare(tnx::data_shape(qearr, "expression array"),
                        get_attr(ndle, TNX_NAME("shape")), Py_EQ));
    }
    return py::bool_(compact);
}

py::object shape(PyObject *const *args) {
    py::handle self = args[0];
    // The shape always comes from the linear part; the checks below only confirm that the form
    // agrees with it.
    py::object s = get_attr(ndle_of(self), TNX_NAME("shape"));
    if (is_compact(self))
        require(module_allows_compact(get_attr(ndle_of(self), TNX_NAME("shape"))));
    else
        require(compare(s, tnx::data_shape(qearr_of(self), "expression array"), Py_EQ));
    return s;
}

// ndim and size are read from the linear part without the form checks that shape performs.
py::object ndim(PyObject *const *args) { return get_attr(ndle_of(args[0]), TNX_NAME("ndim")); }

py::object size(PyObject *const *args) { return get_attr(ndle_of(args[0]), TNX_NAME("size")); }

py::object allows_compact(PyObject *const *args) {
    py::handle shape = args[0];
    // The length is taken first, so an object without a length fails before its entries are read.
    const Py_ssize_t ndim = tnx::length(shape);
    // Every entry is compared, also when there are too many of them.
    bool small = true;
    py::object entries = tnx::own(PyObject_GetIter(shape.ptr()));
    py::int_ one(1);
    // compare is written before && so it runs for every entry even after small is false; putting
    // small first would stop comparing there.
    while (PyObject *entry = PyIter_Next(entries.ptr()))
        small = compare(tnx::own(entry), one, Py_LE) && small;
    // PyIter_Next returns null both at the end and on an error, so a pending error is raised here.
    if (PyErr_Occurred()) throw py::error_already_set();
    // Compact needs at most two dimensions and every extent at most 1: (1,1) and () pass, (1,2)
    // fails on an extent and (1,1,1) fails on ndim.
    return py::bool_(ndim <= 2 && small);
}

}  // namespace mquadexpr

namespace {

using tnx::MemberDef;
using tnx::MemberKind;
using tnx::native;
using namespace mquadexpr;
namespace docs = mquadexpr_docs;

// Order of creation: the class namespace lists the members in this order.
// clang-format off
const MemberDef kMembers[] = {
    {MemberKind::Method, {"__init__", "self, qearr=None, quadparts=None, ndle=None",
                          native<init>, nullptr}},
    {MemberKind::Method, {"__repr__", "self", native<repr>, nullptr}},
    {MemberKind::Property, {"shape", "self", native<shape>, docs::kShape}},
    {MemberKind::Property, {"ndim", "self", native<ndim>, docs::kNdim}},
    {MemberKind::Property, {"size", "self", native<size>, docs::kSize}},
    {MemberKind::Property, {"_is_compact", "self", native<is_compact_property>, nullptr}},
    {MemberKind::StaticMethod, {"_allows_compact", "shape", native<allows_compact>, nullptr}},
    {MemberKind::Method, {"item", "self", native<item>, docs::kItem}},
    {MemberKind::Method, {"_add_quadpart", "self, x, Q, y", native<add_quadpart>, nullptr}},
    {MemberKind::Method, {"_concat_quadparts", "self", native<concat_quadparts>, nullptr}},
    {MemberKind::Method, {"_extract_xQy", "self", native<extract_xQy>, nullptr}},
    {MemberKind::Method, {"_extract_quadexpr", "self", native<extract_quadexpr>, nullptr}},
    {MemberKind::Method, {"_to_full", "self", native<to_full>, nullptr}},
    {MemberKind::Method, {"_convert_to_full", "self", native<convert_to_full>, nullptr}},
    {MemberKind::ClassMethod, {"zeros", "cls, shape", native<zeros>, docs::kZeros}},
    {MemberKind::ClassMethod, {"_zeros_full", "cls, shape", native<zeros_full>, nullptr}},
    {MemberKind::ClassMethod, {"_from_mvar_times_mvar",
                               "cls, mvar_left, mvar_right, force_full=False",
                               native<from_mvar_times_mvar>, nullptr}},
    {MemberKind::ClassMethod, {"_from_quad_expr", "cls, qe", native<from_quad_expr>, nullptr}},
    {MemberKind::ClassMethod, {"_from_quadfun", "cls, x, Q, y, c=None, z=None, d=None",
                               native<from_quadfun>, nullptr}},
    {MemberKind::ClassMethod, {"_from_quadfun_compact", "cls, x, Q, y, ndle",
                               native<from_quadfun_compact>, nullptr}},
    {MemberKind::ClassMethod, {"_from_quadfun_full", "cls, x, Q, y, ndle",
                               native<from_quadfun_full>, nullptr}},
    {MemberKind::ClassMethod, {"_from_mlinexpr", "cls, ndle, force_full=False",
                               native<from_mlinexpr>, nullptr}},
    {MemberKind::Method, {"__getitem__", "self, obj", native<getitem>, nullptr}},
    {MemberKind::Method, {"__setitem__", "self, obj, value", native<setitem>, nullptr}},
    {MemberKind::Method, {"_setitem_linear", "self, obj, value", native<setitem_linear>, nullptr}},
    {MemberKind::Method, {"_setitem_mquadexpr", "self, obj, value",
                          native<setitem_mquadexpr>, nullptr}},
    {MemberKind::Method, {"copy", "self", native<copy>, docs::kCopy}},
    {MemberKind::Method, {"_copy_compact", "self", native<copy_compact>, nullptr}},
    {MemberKind::Method, {"_copy_quadparts", "self", native<copy_quadparts>, nullptr}},
    {MemberKind::Method, {"_copy_full", "self", native<copy_full>, nullptr}},
    {MemberKind::Method, {"_normalize", "self", native<normalize>, nullptr}},
    {MemberKind::Method, {"_flatten", "self", native<flatten>, nullptr}},
    {MemberKind::Method, {"sum", "self, axis=None", native<sum>, docs::kSum}},
    {MemberKind::Method, {"__iadd__", "self, other", native<iadd>, nullptr}},
    {MemberKind::Method, {"_iadd_compact_mquadexpr", "self, other",
                          native<iadd_compact_mquadexpr>, nullptr}},
    {MemberKind::Method, {"_iadd_full_mquadexpr", "self, other",
                          native<iadd_full_mquadexpr>, nullptr}},
    {MemberKind::Method, {"__add__", "self, other", native<add>, nullptr}},
    {MemberKind::Method, {"_add_full_mlinexpr", "self, other", native<add_full_mlinexpr>, nullptr}},
    {MemberKind::Method, {"_add_compact_mquadexpr", "self, other",
                          native<add_compact_mquadexpr>, nullptr}},
    {MemberKind::Method, {"_add_full_mquadexpr", "self, other",
                          native<add_full_mquadexpr>, nullptr}},
    {MemberKind::Method, {"_add_compact_mlinexpr", "self, other",
                          native<add_compact_mlinexpr>, nullptr}},
    {MemberKind::Method, {"__radd__", "self, other", native<expr_ops::radd<nonlinear>>, nullptr}},
    {MemberKind::Method, {"__sub__", "self, other", native<expr_ops::sub<nonlinear>>, nullptr}},
    {MemberKind::Method, {"__rsub__", "self, other", native<expr_ops::rsub<nonlinear>>, nullptr}},
    {MemberKind::Method, {"__isub__", "self, other", native<expr_ops::isub>, nullptr}},
    {MemberKind::Method, {"__itruediv__", "self, other", native<expr_ops::itruediv>, nullptr}},
    {MemberKind::Method, {"__truediv__", "self, other", native<truediv>, nullptr}},
    {MemberKind::Method, {"__rtruediv__", "self, other",
      native<expr_ops::rtruediv<nonlinear, expr_ops::SparseNumerator::DenseFirst>>, nullptr}},
    {MemberKind::Method, {"__imul__", "self, other", native<imul>, nullptr}},
    {MemberKind::Method, {"_imul_compact_scalar", "self, other",
                          native<imul_compact_scalar>, nullptr}},
    {MemberKind::Method, {"_imul_compact_ndarray", "self, other",
                          native<imul_compact_ndarray>, nullptr}},
    {MemberKind::Method, {"_imul_full_scalar", "self, other", native<imul_full_scalar>, nullptr}},
    {MemberKind::Method, {"_imul_full_ndarray", "self, other", native<imul_full_ndarray>, nullptr}},
    {MemberKind::Method, {"__mul__", "self, other", native<mul>, nullptr}},
    {MemberKind::Method, {"__rmul__", "self, other", native<rmul>, nullptr}},
    {MemberKind::Method, {"_mul_compact_ndarray", "self, other",
                          native<mul_compact_ndarray>, nullptr}},
    {MemberKind::Method, {"_mul_full_ndarray", "self, other", native<mul_full_ndarray>, nullptr}},
    {MemberKind::Method, {"__matmul__", "self, other", native<matmul>, nullptr}},
    {MemberKind::Method, {"_matmul_compact_ndarray_or_spmatrix", "self, other",
                          native<matmul_compact_ndarray_or_spmatrix>, nullptr}},
    {MemberKind::Method, {"_matmul_full_ndarray_or_spmatrix", "self, other",
                          native<matmul_full_ndarray_or_spmatrix>, nullptr}},
    {MemberKind::Method, {"__rmatmul__", "self, other", native<rmatmul>, nullptr}},
    {MemberKind::Method, {"_rmatmul_compact_ndarray_or_spmatrix", "self, other",
                          native<rmatmul_compact_ndarray_or_spmatrix>, nullptr}},
    {MemberKind::Method, {"_rmatmul_full_ndarray_or_spmatrix", "self, other",
                          native<rmatmul_full_ndarray_or_spmatrix>, nullptr}},
    {MemberKind::Method, {"getValue", "self", native<get_value>, docs::kGetValue}},
    {MemberKind::Method, {"_getConstant", "self", native<get_constant>, nullptr}},
    {MemberKind::Method, {"clear", "self", native<clear>, docs::kClear}},
    {MemberKind::StaticMethod, {"_clear_quad_array", "qearr", native<clear_quad_array>, nullptr}},
    {MemberKind::Method, {"__le__", "self, rhs", native<expr_ops::le>, nullptr}},
    {MemberKind::Method, {"__ge__", "self, rhs", native<expr_ops::ge>, nullptr}},
    {MemberKind::Method, {"__eq__", "self, rhs", native<expr_ops::eq>, nullptr}},
    {MemberKind::Method, {"__ne__", "self, rhs", native<expr_ops::ne>, nullptr}},
    {MemberKind::Method, {"__pos__", "self", native<expr_ops::pos>, nullptr}},
    {MemberKind::Method, {"__neg__", "self", native<expr_ops::neg>, nullptr}},
    {MemberKind::Method, {"__pow__", "self, exponent", native<power>, nullptr}},
    {MemberKind::Method, {"__rpow__", "self, other", native<expr_ops::rpower<nonlinear>>, nullptr}},
};
// clang-format on

}  // namespace

// The member table is passed whole, so members are created in its listed order.
ClassBody mquadexpr_body() {
    return ClassBody{mquadexpr_docs::kClass, {tnx::MemberList(kMembers)}};
}

}  // namespace arrayexpr
