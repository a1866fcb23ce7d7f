// The class MVar: the array handle over a model's variables. Construction,
// shape operations, indexing, comparisons, element indices and text form;
// attribute access is the element handles' (arrayexpr/element_attrs.cpp).
//
// A handle never writes into its element array: every operation returns a
// new handle made by the module-level class MVar, so handles may share one
// array.
#include "arrayexpr/class_bodies.h"
#include "arrayexpr/element_handle.h"
#include "arrayexpr/operands.h"
#include "arrays/array_views.h"
#include "arrays/operand_fit.h"
#include "runtime/lazy_modules.h"
#include "runtime/raise_errors.h"
#include "docs.h"
#include "ops.h"

namespace arrayexpr {

namespace handle {

// The shared handle functions behind the bound<..., kMVar> members and handle::elements_of take
// MVar's names and message prefixes from this table, such as those for fromlist and for missing
// attributes.
const Traits kMVar{
    "MVar",
    "_vararr",
    "variable array",
    "Var",
    "_colno",
    1,
    "MVar.fromlist expects a list of Vars, '",
    "'tarnexpy.Var' object has no attribute '",
    "'tarnexpy.Var' object has no attribute '",
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace handle

namespace mvar {

namespace py = pybind11;
using namespace pybind11::literals;
using handle::bound;
using handle::kMVar;
using tnx::get_attr;
using tnx::is_instance;
using tnx::native;
using tnx::own;

// Each operation in this file, in the operators and in attribute access reaches the element array
// only through this lookup.
py::object vararr_of(py::handle self) { return handle::elements_of(handle::kMVar, self); }

namespace {

// ---- construction --------------------------------------------------------

// `arr` itself when it already is an ndarray of objects in writeable memory,
// otherwise the new array that numpy.require makes.
py::object writable_object_array(py::handle arr) {
    py::handle np = tnx::numpy();
    // Only an exact ndarray can be kept as it is; a subclass always goes to require, even when it
    // already holds writeable objects.
    if (Py_IS_TYPE(arr.ptr(), reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr())) &&
        tnx::exports_objects(arr.ptr(), true))
        return py::reinterpret_borrow<py::object>(arr);
    // require copies when the dtype or writeability differs: a float64 array, for example, comes
    // back as a new object array of the same shape.
    return np.attr("require")(arr, "dtype"_a = "O", "requirements"_a = "W");
}

// Every handle returned by the members below is made here from the array they computed.
py::object new_mvar(py::handle arr) { return handle::new_handle(kMVar, arr); }

py::object init(PyObject *const *args) {
    py::handle self = args[0];
    // The array is made writable objects before it is stored, so the model lookup and later reads
    // see the stored objects.
    py::object vararr = writable_object_array(args[1]);
    // The model is found from the element array, so _cmodel always matches the array stored beside
    // it.
    py::object cmodel = handle::first_model(vararr);
    tnx::set_attr(self, TNX_NAME("_vararr"), vararr);
    tnx::set_attr(self, TNX_NAME("_cmodel"), cmodel);
    return py::none();
}

py::object fromvar(PyObject *const *args) {
    // With dtype object, a single Var becomes a 0-d array holding that one object, so the result
    // has shape ().
    return new_mvar(tnx::numpy().attr("array")(py::handle(args[0]), "dtype"_a = "O"));
}

// The new handle gets this handle's own array; any copying is new_handle's.
py::object copy(PyObject *const *args) { return new_mvar(vararr_of(args[0])); }

// ---- shape operations and indexing -----------------------------------------

py::object transposed(PyObject *const *args) {
    // T calls self.transpose() through normal method lookup, so a subclass's override of transpose
    // also serves T.
    return own(PyObject_CallMethodNoArgs(args[0], TNX_NAME("transpose")));
}

py::object transpose(PyObject *const *args) {
    // ndarray.transpose returns a view, so the new handle shares its elements with this one.
    return new_mvar(vararr_of(args[0]).attr("transpose")());
}

py::object reshape(PyObject *const *args) {
    // The signature collects the shape positionally: m.reshape(2, 3) calls arr.reshape(2, 3,
    // order='C') and m.reshape((2, 3)) calls arr.reshape((2, 3), order='C').
    py::object method = get_attr(vararr_of(args[0]), TNX_NAME("reshape"));
    py::dict kwargs;
    // order is always passed, with its default 'C' from the member table.
    kwargs["order"] = py::handle(args[2]);
    return new_mvar(own(PyObject_Call(method.ptr(), args[1], kwargs.ptr())));
}

py::object diagonal(PyObject *const *args) {
    // The arguments are offset, axis1 and axis2, defaulting to 0, 0 and 1 in the member table.
    return new_mvar(vararr_of(args[0]).attr("diagonal")(py::handle(args[1]), py::handle(args[2]),
                                                        py::handle(args[3])));
}

py::object squeeze(PyObject *const *args) {
    // With axis None, every length-1 axis is dropped: shape (1, 3, 1) becomes (3,).
    return new_mvar(vararr_of(args[0]).attr("squeeze")("axis"_a = py::handle(args[1])));
}

// ---- comparisons -------------------------------------------------------------

// The description keeps the handle for the model, which lays the rows out
// by its shape: variables whose array reports another shape than its data
// are refused here, where they are compared. (A handle without an array
// claims nothing.)
py::object temp_constr(PyObject *const *args, PyObject *sense_name) {
    py::object vararr = tnx::optional_attr(args[0], TNX_NAME("_vararr"));
    // The check raises before any constraint is built; its result is not kept.
    if (vararr) tnx::data_shape(vararr, kMVar.array_what);
    // args[1] is the right-hand side; the sense is handed over as a name for operand::temp_constr.
    return operand::temp_constr(args[0], sense_name, args[1]);
}

py::object le(PyObject *const *args) { return temp_constr(args, TNX_NAME("LESS_EQUAL")); }

py::object ge(PyObject *const *args) { return temp_constr(args, TNX_NAME("GREATER_EQUAL")); }

py::object eq(PyObject *const *args) { return temp_constr(args, TNX_NAME("EQUAL")); }

py::object ne(PyObject *const *) {
    // This raises for every right-hand side, so != never yields a constraint or a bool.
    tnx::throw_tarnex_error(-1, "Inequality constraints not supported");
}

// ---- element indices and text form ----------------------------------------------

py::object indexed_data(PyObject *const *args) {
    py::handle self = args[0], a = args[1], dtype = args[2];
    py::handle np = tnx::numpy();
    // a is converted to the requested dtype first, so the picked values and the result share one
    // dtype.
    py::object data = np.attr("array")(a, "dtype"_a = dtype);
    py::object vararr = vararr_of(self);
    py::object result = np.attr("empty_like")(vararr, "dtype"_a = dtype);
    // There is one index per element, read from the elements in the handle's order.
    std::vector<std::int32_t> indices = handle::handle_indices(kMVar, self);
    // A negative index would pick another column's data from the end.
    for (std::int32_t index : indices) {
        if (index < 0) {
            // Any one negative index aborts the call before data is read; the error code is read
            // from TNX at the time it is raised.
            py::object code = get_attr(TNX_GLOBAL("TNX"), TNX_NAME("ERROR_NOT_IN_MODEL"));
            tnx::throw_tarnex_error(code.cast<long>(), "Variable not in model");
        }
    }
    // With element indices 3 and 0, the positions are 3 and 0 and picked is [a[3], a[0]].
    py::object positions = get_attr(handle::index_array(vararr, indices), TNX_NAME("flat"));
    py::object picked = own(PyObject_GetItem(data.ptr(), positions.ptr()));
    // Assigning to flat writes in C order, so the result keeps the element array's shape while
    // taking the picked values.
    if (PyObject_SetAttr(result.ptr(), TNX_NAME("flat"), picked.ptr()) < 0)
        throw py::error_already_set();
    return result;
}

py::object repr(PyObject *const *args) {
    py::handle self = args[0];
    // format(self.shape) gives the header text, e.g. "(2, 3)".
    py::object head = own(PyObject_Format(get_attr(self, TNX_NAME("shape")).ptr(), nullptr));
    py::object vararr = vararr_of(self);
    bool pending = false, removed = false;
    // An index of -1 marks an element awaiting update and one of -2 or below a removed one; both
    // flags can be set together.
    for (std::int32_t index : handle::handle_indices(kMVar, self)) {
        pending |= index == -1;
        removed |= index <= -2;
    }
    // NumPy's text ends in ", dtype=object)"; the last comma starts that part.
    py::object body = own(PyObject_Repr(vararr.ptr()));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(body.ptr());
    // Searching backwards (direction -1) finds the last comma; -2 means the search itself failed.
    Py_ssize_t cut = PyUnicode_FindChar(body.ptr(), ',', 0, length, -1);
    if (cut == -2) throw py::error_already_set();
    // With no comma, the last character, the closing parenthesis, is dropped and the format adds
    // it back; an empty text keeps nothing.
    if (cut == -1) cut = length > 0 ? length - 1 : 0;
    py::object kept = own(PyUnicode_Substring(body.ptr(), 0, cut));
    // E.g. "array([<x>, <y>], dtype=object)" becomes "<MVar (2,)>" and, on the next line,
    // "array([<x>, <y>])".
    return own(PyUnicode_FromFormat("<MVar %U%s%s>\n%U)", head.ptr(),
                                    pending ? " *awaiting update*" : "",
                                    removed ? " (some removed)" : "", kept.ptr()));
}

using tnx::MemberDef;
using tnx::MemberKind;
namespace docs = mvar_docs;

// Order of creation: the class namespace lists the members in this order.
// clang-format off
const MemberDef kMembers[] = {
    {MemberKind::Method, {"__init__", "self, arr", native<init>, nullptr}},
    {MemberKind::Method, {"__dir__", "self", bound<handle::dir, kMVar>, nullptr}},
    {MemberKind::Method, {"__repr__", "self", native<repr>, nullptr}},
    {MemberKind::Method, {"copy", "self", native<copy>, docs::kCopy}},
    {MemberKind::Method, {"tolist", "self", bound<handle::tolist, kMVar>, docs::kTolist}},
    {MemberKind::StaticMethod, {"fromlist", "varlist",
                                bound<handle::fromlist_static, kMVar>, docs::kFromlist}},
    {MemberKind::StaticMethod, {"fromvar", "var", native<fromvar>, docs::kFromvar}},
    {MemberKind::Property, {"nl", "self", native<nl>, docs::kNl}},
    {MemberKind::Method, {"transpose", "self", native<transpose>, docs::kTranspose}},
    {MemberKind::Property, {"T", "self", native<transposed>, docs::kT}},
    {MemberKind::Method, {"reshape", "self, *shape, order='C'", native<reshape>, docs::kReshape}},
    {MemberKind::Method, {"item", "self", bound<handle::item, kMVar>, docs::kItem}},
    {MemberKind::Method, {"__neg__", "self", native<neg>, nullptr}},
    {MemberKind::Method, {"__pos__", "self", native<pos>, nullptr}},
    {MemberKind::Method, {"_toexpr", "self", native<toexpr>, nullptr}},
    {MemberKind::Method, {"__getitem__", "self, obj", bound<handle::getitem, kMVar>, nullptr}},
    {MemberKind::Method, {"__mul__", "self, other", native<mul>, nullptr}},
    {MemberKind::Method, {"__pow__", "self, other", native<pow>, nullptr}},
    {MemberKind::Method, {"__rpow__", "self, other", native<rpow>, nullptr}},
    {MemberKind::Method, {"__matmul__", "self, other", native<matmul>, nullptr}},
    {MemberKind::Method, {"__add__", "self, other", native<add>, nullptr}},
    {MemberKind::Method, {"__radd__", "self, other", native<radd>, nullptr}},
    {MemberKind::Method, {"__sub__", "self, other", native<sub>, nullptr}},
    {MemberKind::Method, {"__rsub__", "self, other", native<rsub>, nullptr}},
    {MemberKind::Method, {"__rmul__", "self, other", native<rmul>, nullptr}},
    {MemberKind::Method, {"__rmatmul__", "self, other", native<rmatmul>, nullptr}},
    {MemberKind::Method, {"__truediv__", "self, other", native<truediv>, nullptr}},
    {MemberKind::Method, {"__rtruediv__", "self, other", native<rtruediv>, nullptr}},
    {MemberKind::Method, {"_squeeze", "self, axis=None", native<squeeze>, nullptr}},
    {MemberKind::Method, {"sum", "self, axis=None", native<sum>, docs::kSum}},
    {MemberKind::Method, {"diagonal", "self, offset=0, axis1=0, axis2=1",
                          native<diagonal>, docs::kDiagonal}},
    {MemberKind::Method, {"__getattr__", "self, name",
                          bound<handle::getattr_hook, kMVar>, nullptr}},
    {MemberKind::Method, {"__setattr__", "self, name, value",
                          bound<handle::setattr_hook, kMVar>, nullptr}},
    {MemberKind::Method, {"getAttr", "self, attrname",
                          bound<handle::get_attr, kMVar>, docs::kGetAttr}},
    {MemberKind::Method, {"setAttr", "self, attrname, value",
                          bound<handle::set_attr, kMVar>, docs::kSetAttr}},
    {MemberKind::Method, {"prefetchAttr", "self, attrname",
                          bound<handle::prefetch_attr, kMVar>, nullptr}},
    {MemberKind::Property, {"_typename", "self", bound<handle::type_name, kMVar>, nullptr}},
    {MemberKind::Property, {"_typeenum", "self", bound<handle::type_enum, kMVar>, nullptr}},
    {MemberKind::Property, {"shape", "self", bound<handle::shape, kMVar>, docs::kShape}},
    {MemberKind::Property, {"ndim", "self", bound<handle::ndim, kMVar>, docs::kNdim}},
    {MemberKind::Property, {"size", "self", bound<handle::size, kMVar>, docs::kSize}},
    {MemberKind::Method, {"__le__", "self, rhs", native<le>, nullptr}},
    {MemberKind::Method, {"__ge__", "self, rhs", native<ge>, nullptr}},
    {MemberKind::Method, {"__eq__", "self, rhs", native<eq>, nullptr}},
    {MemberKind::Method, {"__ne__", "self, rhs", native<ne>, nullptr}},
    {MemberKind::Method, {"_idxarr", "self", bound<handle::idxarr, kMVar>, nullptr}},
    {MemberKind::Method, {"_indexed_data", "self, a, dtype", native<indexed_data>, nullptr}},
};
// clang-format on

}  // namespace

}  // namespace mvar

ClassBody mvar_body() {
    // The class body holds the docstring and the members in kMembers' order, which is the order of
    // the class namespace.
    return ClassBody{mvar_docs::kClass, {tnx::MemberList(mvar::kMembers)}};
}

}  // namespace arrayexpr
