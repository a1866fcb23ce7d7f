// The class MVar: the array handle over a model's variables. Construction,
// shape operations, indexing, comparisons, element indices and text form;
// attribute access is in mvar_attrs.cpp.
//
// A handle never writes into its element array: every operation returns a
// new handle made by the module-level class MVar, so handles may share one
// array.
#include <array>
#include <cstring>

#include "mvar_docs.h"
#include "mvar_internal.h"
#include "parts.h"
#include "raise_errors.h"

namespace arrayexpr {
namespace mvar {

using namespace pybind11::literals;

namespace {

// ---- construction --------------------------------------------------------

bool is_object_buffer(py::handle arr, bool writable) {
    Py_buffer probe;
    if (PyObject_GetBuffer(arr.ptr(), &probe, PyBUF_RECORDS_RO | (writable ? PyBUF_WRITABLE : 0)) <
        0) {
        PyErr_Clear();
        return false;
    }
    bool ok = tnx::format_matches(probe.format ? probe.format : "B", probe.itemsize,
                                  tnx::ItemKind::Object);
    PyBuffer_Release(&probe);
    return ok;
}

// `arr` itself when it already is an ndarray of objects in writeable memory,
// otherwise the new array that numpy.require makes.
py::object writable_object_array(py::handle arr) {
    py::handle np = tnx::numpy();
    if (Py_IS_TYPE(arr.ptr(), reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr())) &&
        is_object_buffer(arr, true))
        return py::reinterpret_borrow<py::object>(arr);
    return np.attr("require")(arr, "dtype"_a = "O", "requirements"_a = "W");
}

py::object init(PyObject *const *args) {
    py::handle self = args[0];
    py::object vararr = writable_object_array(args[1]);
    py::object first;  // the cell at (0, ..., 0); none for an empty array
    {
        tnx::ObjectArrayView cells(vararr.ptr());
        if (cells.size() > 0) first = py::reinterpret_borrow<py::object>(cells[0]);
    }
    py::object cmodel = first ? get_attr(first, TNX_NAME("_cmodel")) : py::none();
    if (PyObject_SetAttr(self.ptr(), TNX_NAME("_vararr"), vararr.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), TNX_NAME("_cmodel"), cmodel.ptr()) < 0)
        throw py::error_already_set();
    return py::none();
}

// A one-dimensional object array holding the items of `items`, filled
// through its buffer (no Python code runs while it is filled).
py::object object_array_of(py::tuple items) {
    const tnx::Index n = PyTuple_GET_SIZE(items.ptr());
    py::object arr = tnx::new_object_array(std::span<const tnx::Index>(&n, 1));
    tnx::ObjectArrayView slots(arr.ptr(), true);
    slots.fill([&](tnx::Index i) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items.ptr(), i));
    });
    return arr;
}

py::object fromlist(PyObject *const *args) {
    py::handle varlist = args[0];
    py::handle np = tnx::numpy();
    py::object var_type = TNX_GLOBAL("Var");
    if (PyList_Check(varlist.ptr())) {
        // A snapshot, so that an instance check cannot change what is copied.
        py::object snapshot = own(PySequence_Tuple(varlist.ptr()));
        auto items = py::reinterpret_borrow<py::tuple>(snapshot);
        bool all_vars = true;
        for (py::handle item : items) {
            if (!is_instance(item, var_type)) {
                all_vars = false;
                break;
            }
        }
        if (all_vars) return new_mvar(object_array_of(items));
    }
    py::object arr = np.attr("array")(varlist, "dtype"_a = "O");
    std::vector<py::object> cells;
    {
        tnx::ObjectArrayView view(arr.ptr());
        cells.reserve(static_cast<size_t>(view.size()));
        for (PyObject *cell : view) cells.push_back(py::reinterpret_borrow<py::object>(cell));
    }
    for (const py::object &cell : cells) {
        if (!is_instance(cell, var_type)) {
            py::object text = own(PyObject_Format(cell.ptr(), nullptr));
            PyErr_Format(PyExc_ValueError,
                         "MVar.fromlist expects a list of Vars, '%U' is not valid input",
                         text.ptr());
            throw py::error_already_set();
        }
    }
    return new_mvar(arr);
}

py::object fromvar(PyObject *const *args) {
    return new_mvar(tnx::numpy().attr("array")(py::handle(args[0]), "dtype"_a = "O"));
}

py::object copy(PyObject *const *args) { return new_mvar(vararr_of(args[0])); }

py::object tolist(PyObject *const *args) { return vararr_of(args[0]).attr("tolist")(); }

py::object item(PyObject *const *args) { return vararr_of(args[0]).attr("item")(); }

py::object shape(PyObject *const *args) { return get_attr(vararr_of(args[0]), TNX_NAME("shape")); }

py::object ndim(PyObject *const *args) { return get_attr(vararr_of(args[0]), TNX_NAME("ndim")); }

py::object size(PyObject *const *args) { return get_attr(vararr_of(args[0]), TNX_NAME("size")); }

py::object typename_(PyObject *const *) { return py::str("MVar"); }

py::object typeenum(PyObject *const *) { return py::int_(1); }

// ---- shape operations and indexing -----------------------------------------

py::object transposed(PyObject *const *args) {
    return own(PyObject_CallMethodNoArgs(args[0], TNX_NAME("transpose")));
}

py::object transpose(PyObject *const *args) {
    return new_mvar(vararr_of(args[0]).attr("transpose")());
}

py::object reshape(PyObject *const *args) {
    py::object method = get_attr(vararr_of(args[0]), TNX_NAME("reshape"));
    py::dict kwargs;
    kwargs["order"] = py::handle(args[2]);
    return new_mvar(own(PyObject_Call(method.ptr(), args[1], kwargs.ptr())));
}

py::object diagonal(PyObject *const *args) {
    return new_mvar(vararr_of(args[0]).attr("diagonal")(py::handle(args[1]), py::handle(args[2]),
                                                        py::handle(args[3])));
}

py::object squeeze(PyObject *const *args) {
    return new_mvar(vararr_of(args[0]).attr("squeeze")("axis"_a = py::handle(args[1])));
}

py::object getitem(PyObject *const *args) {
    py::object selected = own(PyObject_GetItem(vararr_of(args[0]).ptr(), args[1]));
    // One integer per axis selects the Var itself; keep it as a 0-d array.
    if (is_instance(selected, TNX_GLOBAL("Var")))
        selected = tnx::numpy().attr("array")(selected);
    return new_mvar(selected);
}

// ---- comparisons -------------------------------------------------------------

py::object temp_constr(PyObject *const *args, PyObject *sense_name) {
    py::object temp_constr_class = TNX_GLOBAL("TempConstr");
    py::object sense = get_attr(TNX_GLOBAL("TNX"), sense_name);
    return temp_constr_class(py::handle(args[0]), sense, py::handle(args[1]));
}

py::object le(PyObject *const *args) { return temp_constr(args, TNX_NAME("LESS_EQUAL")); }

py::object ge(PyObject *const *args) { return temp_constr(args, TNX_NAME("GREATER_EQUAL")); }

py::object eq(PyObject *const *args) { return temp_constr(args, TNX_NAME("EQUAL")); }

py::object ne(PyObject *const *) {
    tnx::throw_tarnex_error(-1, "Inequality constraints not supported");
}

// ---- element indices and text form ----------------------------------------------

py::object int32_index_array(py::handle vararr, const std::vector<std::int32_t> &indices) {
    py::handle np = tnx::numpy();
    py::object result = np.attr("empty_like")(vararr, "dtype"_a = np.attr("int32"));
    tnx::TypedArrayView<std::int32_t> out(result.ptr(), true);
    if (out.size() != static_cast<tnx::Index>(indices.size()))
        throw py::value_error("element array changed its size");
    size_t k = 0;
    // empty_like keeps the element array's memory order, so walk by strides.
    tnx::walk_c_order<1>(out.shape(), {out.data()}, {out.strides()},
                         [&](const std::array<char *, 1> &p) {
                             std::memcpy(p[0], &indices[k++], sizeof(std::int32_t));
                         });
    return result;
}

py::object idxarr(PyObject *const *args) {
    py::object vararr = vararr_of(args[0]);
    return int32_index_array(vararr, element_indices(vararr));
}

py::object indexed_data(PyObject *const *args) {
    py::handle self = args[0], a = args[1], dtype = args[2];
    py::handle np = tnx::numpy();
    py::object data = np.attr("array")(a, "dtype"_a = dtype);
    py::object vararr = vararr_of(self);
    py::object result = np.attr("empty_like")(vararr, "dtype"_a = dtype);
    std::vector<std::int32_t> indices = element_indices(vararr);
    // A negative index would pick another column's data from the end.
    for (std::int32_t index : indices) {
        if (index < 0) {
            py::object code = get_attr(TNX_GLOBAL("TNX"), TNX_NAME("ERROR_NOT_IN_MODEL"));
            tnx::throw_tarnex_error(code.cast<long>(), "Variable not in model");
        }
    }
    py::object positions = get_attr(int32_index_array(vararr, indices), TNX_NAME("flat"));
    py::object picked = own(PyObject_GetItem(data.ptr(), positions.ptr()));
    if (PyObject_SetAttr(result.ptr(), TNX_NAME("flat"), picked.ptr()) < 0)
        throw py::error_already_set();
    return result;
}

py::object repr(PyObject *const *args) {
    py::handle self = args[0];
    py::object head = own(PyObject_Format(get_attr(self, TNX_NAME("shape")).ptr(), nullptr));
    py::object vararr = vararr_of(self);
    bool pending = false, removed = false;
    for (std::int32_t index : element_indices(vararr)) {
        pending |= index == -1;
        removed |= index <= -2;
    }
    // NumPy's text ends in ", dtype=object)"; the last comma starts that part.
    py::object body = own(PyObject_Repr(vararr.ptr()));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(body.ptr());
    Py_ssize_t cut = PyUnicode_FindChar(body.ptr(), ',', 0, length, -1);
    if (cut == -2) throw py::error_already_set();
    if (cut == -1) cut = length > 0 ? length - 1 : 0;
    py::object kept = own(PyUnicode_Substring(body.ptr(), 0, cut));
    return own(PyUnicode_FromFormat("<MVar %U%s%s>\n%U)", head.ptr(),
                                    pending ? " *awaiting update*" : "",
                                    removed ? " (some removed)" : "", kept.ptr()));
}

using tnx::MemberDef;
using tnx::MemberKind;
namespace docs = mvar_docs;

// Order of creation: the class namespace lists the members in this order.
const MemberDef kMembers[] = {
    {MemberKind::Method, {"__init__", "self, arr", native<init>, nullptr}},
    {MemberKind::Method, {"__dir__", "self", native<dir_member>, nullptr}},
    {MemberKind::Method, {"__repr__", "self", native<repr>, nullptr}},
    {MemberKind::Method, {"copy", "self", native<copy>, docs::kCopy}},
    {MemberKind::Method, {"tolist", "self", native<tolist>, docs::kTolist}},
    {MemberKind::StaticMethod, {"fromlist", "varlist", native<fromlist>, docs::kFromlist}},
    {MemberKind::StaticMethod, {"fromvar", "var", native<fromvar>, docs::kFromvar}},
    {MemberKind::Method, {"transpose", "self", native<transpose>, docs::kTranspose}},
    {MemberKind::Property, {"T", "self", native<transposed>, docs::kT}},
    {MemberKind::Method, {"reshape", "self, *shape, order='C'", native<reshape>, docs::kReshape}},
    {MemberKind::Method, {"item", "self", native<item>, docs::kItem}},
    {MemberKind::Method, {"__getitem__", "self, obj", native<getitem>, nullptr}},
    {MemberKind::Method, {"_squeeze", "self, axis=None", native<squeeze>, nullptr}},
    {MemberKind::Method,
     {"diagonal", "self, offset=0, axis1=0, axis2=1", native<diagonal>, docs::kDiagonal}},
    {MemberKind::Method, {"__getattr__", "self, name", native<getattr_member>, nullptr}},
    {MemberKind::Method, {"__setattr__", "self, name, value", native<setattr_member>, nullptr}},
    {MemberKind::Method, {"getAttr", "self, attrname", native<get_attr_member>, docs::kGetAttr}},
    {MemberKind::Method, {"setAttr", "self, attrname, value", native<set_attr_member>, docs::kSetAttr}},
    {MemberKind::Method, {"prefetchAttr", "self, attrname", native<prefetch_attr_member>, nullptr}},
    {MemberKind::Property, {"_typename", "self", native<typename_>, nullptr}},
    {MemberKind::Property, {"_typeenum", "self", native<typeenum>, nullptr}},
    {MemberKind::Property, {"shape", "self", native<shape>, docs::kShape}},
    {MemberKind::Property, {"ndim", "self", native<ndim>, docs::kNdim}},
    {MemberKind::Property, {"size", "self", native<size>, docs::kSize}},
    {MemberKind::Method, {"__le__", "self, rhs", native<le>, nullptr}},
    {MemberKind::Method, {"__ge__", "self, rhs", native<ge>, nullptr}},
    {MemberKind::Method, {"__eq__", "self, rhs", native<eq>, nullptr}},
    {MemberKind::Method, {"__ne__", "self, rhs", native<ne>, nullptr}},
    {MemberKind::Method, {"_idxarr", "self", native<idxarr>, nullptr}},
    {MemberKind::Method, {"_indexed_data", "self, a, dtype", native<indexed_data>, nullptr}},
};

// Python's message for an int that int32 cannot hold.
[[noreturn]] void raise_int32_overflow(py::handle value) {
    PyErr_Format(PyExc_OverflowError, "Python integer %S out of bounds for int32", value.ptr());
    throw py::error_already_set();
}

}  // namespace

namespace {

// Reads the _colno of cells. For a cell whose type resolves attributes by
// the generic lookup and holds _colno as a data descriptor, that lookup
// always ends in the descriptor's getter (an instance dict cannot shadow a
// data descriptor), so the getter is called directly and the lookup is made
// once per type instead of once per cell. Var resolves its private names by
// the generic lookup too. The type's version tag tells when the type was
// changed since the descriptor was found.
class ColnoReader {
public:
    ColnoReader() : name_(TNX_NAME("_colno")) {
        // Without a Var bound, every cell takes the ordinary lookup.
        PyObject *var_type = tnx::lookup_global(TNX_NAME("Var"));
        if (!var_type) PyErr_Clear();
        var_type_ = py::reinterpret_steal<py::object>(var_type);
    }

    py::object read(PyObject *cell) {
        PyTypeObject *type = Py_TYPE(cell);
        if (type != reinterpret_cast<PyTypeObject *>(type_.ptr()) ||
            (getter_ && !same_version(type)))
            refresh(type);
        if (getter_) return own(getter_(descr_.ptr(), cell, type_.ptr()));
        return get_attr(cell, name_);
    }

private:
    bool same_version(PyTypeObject *type) const {
        return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == version_;
    }

    bool generic_lookup(PyTypeObject *type) const {
        if (type->tp_getattro == PyObject_GenericGetAttr) return true;
        return type == reinterpret_cast<PyTypeObject *>(var_type_.ptr()) &&
               !(type->tp_flags & Py_TPFLAGS_HEAPTYPE);
    }

    void refresh(PyTypeObject *type) {
        type_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(type));
        getter_ = nullptr;
        descr_ = py::object();
        if (!generic_lookup(type)) return;
        PyObject *descr = _PyType_Lookup(type, name_);  // borrowed; sets a version tag
        if (!descr || !PyDescr_IsData(descr) || !Py_TYPE(descr)->tp_descr_get ||
            !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
            return;
        descr_ = py::reinterpret_borrow<py::object>(descr);
        getter_ = Py_TYPE(descr)->tp_descr_get;
        version_ = type->tp_version_tag;
    }

    PyObject *name_;
    py::object var_type_;
    py::object type_;   // type of the cells last seen
    py::object descr_;  // its _colno data descriptor, when getter_ is set
    descrgetfunc getter_ = nullptr;
    unsigned int version_ = 0;
};

// The element index of one cell: its _colno as an int that fits int32.
py::object element_index(ColnoReader &reader, PyObject *borrowed_cell, std::int32_t &value) {
    // The read may run Python code that overwrites the cell; hold it.
    py::object cell = py::reinterpret_borrow<py::object>(borrowed_cell);
    py::object colno = reader.read(cell.ptr());
    if (!PyLong_CheckExact(colno.ptr())) colno = own(PyNumber_Index(colno.ptr()));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(colno.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || n < INT32_MIN || n > INT32_MAX) raise_int32_overflow(colno);
    value = static_cast<std::int32_t>(n);
    return colno;
}

}  // namespace

// Both walks hold the buffer view, which keeps NumPy from resizing the array
// while cells are read.
std::vector<std::int32_t> element_indices(py::handle vararr) {
    tnx::ObjectArrayView cells(vararr.ptr());
    std::vector<std::int32_t> indices(static_cast<size_t>(cells.size()));
    if (indices.empty()) return indices;
    ColnoReader reader;
    size_t k = 0;
    for (PyObject *cell : cells) element_index(reader, cell, indices[k++]);
    return indices;
}

py::object index_list(py::handle self) {
    py::object vararr = vararr_of(self);
    tnx::ObjectArrayView cells(vararr.ptr());
    py::object list = own(PyList_New(cells.size()));
    if (cells.size() == 0) return list;
    ColnoReader reader;
    Py_ssize_t k = 0;
    std::int32_t value;
    for (PyObject *cell : cells)
        PyList_SET_ITEM(list.ptr(), k++, element_index(reader, cell, value).release().ptr());
    return list;
}

}  // namespace mvar

ClassPart mvar_part() {
    return ClassPart{mvar_docs::kClass, {tnx::MemberList(mvar::kMembers)}};
}

}  // namespace arrayexpr
