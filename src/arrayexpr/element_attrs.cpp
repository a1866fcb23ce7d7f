// The attribute members of the element handles: the optimizer attributes of
// all elements of a handle, read and written through one batched list call
// of _propaccess.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "arrays/array_views.h"
#include "runtime/attr_protocol.h"
#include "runtime/lazy_modules.h"
#include "runtime/raise_errors.h"
#include "class_bodies.h"
#include "element_handle.h"
#include "operands.h"

namespace arrayexpr::handle {

using namespace pybind11::literals;
using tnx::get_attr;
using tnx::is_instance;
using tnx::own;

namespace {

using tnx::DataType;
using tnx::data_type_of;
using tnx::equals;
using tnx::truth;

[[noreturn]] void raise_attribute_error(const char *message) {
    tnx::raise(PyExc_AttributeError, "%s", message);
}

// The attribute's information; the attribute must be one of the class's
// owner kind, else AttributeError starting with `kind_prefix`.
tnx::AttrInfo attr_info(const Traits &t, py::handle self, py::handle attrname,
                        const char *kind_prefix) {
    tnx::AttrInfo info = tnx::attr_info(self, attrname);
    if (!equals(info.owner, t.owner_kind))
        tnx::raise(PyExc_AttributeError, "%s%S'", kind_prefix, attrname.ptr());
    return info;
}

bool has_no_model(py::handle self) { return get_attr(self, TNX_NAME("_cmodel")).is_none(); }

// The element-state errors of classes that check their elements before an
// engine call: a pending element first, then a removed one.
void check_element_states(const Traits &t, const std::vector<std::int32_t> &indices) {
    bool pending = false, removed = false;
    for (std::int32_t index : indices) {
        pending |= index == -1;
        removed |= index < -1;
    }
    if (!pending && !removed) return;
    py::object code = get_attr(get_attr(TNX_GLOBAL("TNX"), TNX_NAME("Error")),
                               TNX_NAME("NOT_IN_MODEL"));
    py::object text = own(PyUnicode_FromFormat(
        pending ? "%s has not yet been added to the model" : "%s was removed from the model",
        t.state_checked));
    tnx::throw_tarnex_error(code, text);
}

// The element indices of an engine call, those of the handle's _idxarr();
// checked first where the class says so.
std::vector<std::int32_t> call_indices(const Traits &t, py::handle self) {
    std::vector<std::int32_t> indices = handle_indices(t, self);
    if (t.state_checked) check_element_states(t, indices);
    return indices;
}

// The same as a list of ints, the index list of the list functions.
py::object checked_index_list(const Traits &t, py::handle self) {
    const std::vector<std::int32_t> indices = call_indices(t, self);
    py::object list = own(PyList_New(static_cast<Py_ssize_t>(indices.size())));
    for (size_t k = 0; k < indices.size(); ++k)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k),
                        own(PyLong_FromLong(indices[k])).release().ptr());
    return list;
}

// ---- reads -------------------------------------------------------------------

// A list item as T when it is an exact float or int that T holds; false
// (nothing raised) for anything that needs NumPy's conversion rules.
bool plain_number(PyObject *v, double &out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (!PyLong_CheckExact(v)) return false;
    out = PyLong_AsDouble(v);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool plain_number(PyObject *v, std::int32_t &out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || n < INT32_MIN || n > INT32_MAX) return false;
    out = static_cast<std::int32_t>(n);
    return true;
}

// Fills a new C-contiguous array from a list of plain numbers of its length.
// False when the list needs NumPy's rules instead.
template <typename T>
bool fill_numeric(py::handle list, py::handle target) {
    tnx::TypedArrayView<T> out(target.ptr(), true);
    if (!PyList_CheckExact(list.ptr()) || PyList_GET_SIZE(list.ptr()) != out.size()) return false;
    std::span<T> values = out.span();
    for (size_t i = 0; i < values.size(); ++i)
        if (!plain_number(PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)), values[i]))
            return false;
    return true;
}

// The read values as an array of the handle's shape, with the dtype of the
// attribute's data type.
py::object values_array(py::handle flat, py::handle datatype, py::handle shape,
                        py::handle attrname) {
    py::handle np = tnx::numpy();
    const DataType type = data_type_of(datatype);
    py::object dtype;
    switch (type) {
    case DataType::character: dtype = py::str("U1"); break;
    case DataType::integer: dtype = np.attr("int32"); break;
    case DataType::dbl: dtype = np.attr("float64"); break;
    case DataType::string: dtype = py::str("object"); break;
    case DataType::unknown:
        PyErr_Format(PyExc_AttributeError, "Attribute '%S' has unknown data type %S",
                     attrname.ptr(), datatype.ptr());
        throw py::error_already_set();
    }
    if (type == DataType::integer || type == DataType::dbl) {
        py::object result = np.attr("empty")(shape, "dtype"_a = dtype);
        bool filled = type == DataType::dbl ? fill_numeric<double>(flat, result)
                                      : fill_numeric<std::int32_t>(flat, result);
        if (filled) return result;
    }
    return np.attr("array")(flat, "dtype"_a = dtype).attr("reshape")(shape);
}

// ---- writes ------------------------------------------------------------------

py::object repeated(py::handle value, Py_ssize_t n) {
    py::object list = own(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), i, Py_NewRef(value.ptr()));
    return list;
}

// The number of cells, counted by the element array's buffer (a subclass's
// own `size` is not trusted).
Py_ssize_t cell_count(const Traits &t, py::handle self) {
    py::object elements = elements_of(t, self);
    return tnx::ObjectArrayView(elements.ptr()).size();
}

// One value per cell, in C order, from any of the accepted value kinds, an
// array as its data (tnx::dense_data).
// A one-element array's value keeps its kind: text stays text and ints stay
// ints; only double attributes take it as a float.
py::object flat_values(const Traits &t, py::handle self, py::handle value, py::handle datatype) {
    py::handle np = tnx::numpy();
    if (truth(TNX_GLOBAL("_isstr")(value))) return repeated(value, cell_count(t, self));

    if (is_instance(value, np.attr("ndarray"))) {
        // An array is already its data (set_attr), whose ravel and tolist
        // are NumPy's own: a matrix would stay 2-D.
        const py::handle data = value;
        if (equals(get_attr(data, TNX_NAME("size")), 1)) {
            py::object single = tnx::call_method(data, TNX_NAME("item"));
            if (data_type_of(datatype) == DataType::dbl) single = own(PyNumber_Float(single.ptr()));
            return repeated(single, cell_count(t, self));
        }
        if (tnx::compare(get_attr(data, TNX_NAME("shape")), get_attr(self, TNX_NAME("shape")),
                         Py_NE))
            raise_attribute_error("Shape mismatch");
        return tnx::call_method(tnx::call_method(data, TNX_NAME("ravel")), TNX_NAME("tolist"));
    }

    if (truth(TNX_GLOBAL("_isscalar")(value))) {
        py::object number = own(PyNumber_Float(value.ptr()));
        return repeated(number, cell_count(t, self));
    }

    // A sparse matrix is no value: iterating it runs SciPy's code over its
    // stored indices unchecked, one new matrix per row.
    if (operand::is(operand::Kind::Sparse, value))
        raise_attribute_error("Use scalar or ndarray to set attribute");
    if (is_instance(value, TNX_GLOBAL("Iterable"))) {
        py::object items = own(PySequence_List(value.ptr()));
        const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
        if (count == 1) return repeated(PyList_GET_ITEM(items.ptr(), 0), cell_count(t, self));
        py::object shape = own(PySequence_Tuple(get_attr(self, TNX_NAME("shape")).ptr()));
        if (PyTuple_GET_SIZE(shape.ptr()) != 1 || !equals(PyTuple_GET_ITEM(shape.ptr(), 0), count))
            raise_attribute_error("Shape mismatch");
        return items;
    }
    raise_attribute_error("Use scalar or ndarray to set attribute");
}

// ---- the native path ---------------------------------------------------------------

// Whether a read or write of this data type may go straight between the
// engine and native buffers: int and double attributes, while the module's
// list function is still the one bound at load (a replaced one is called
// with Python lists as always).
bool typed_path(DataType type, const char *global, PyObject *bound_at_load) {
    if (type != DataType::integer && type != DataType::dbl) return false;
    PyObject *now = tnx::lookup_global(tnx::interned(global));
    if (!now) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(now);  // the namespace keeps it; only its identity matters
    return now == bound_at_load;
}

// Reads into a new array of the handle's shape and the attribute's dtype.
template <typename T>
py::object read_into(py::handle self, py::handle attrname, DataType type,
                     std::vector<std::int32_t> &indices, const char *dtype) {
    py::handle np = tnx::numpy();
    py::object result =
        np.attr("empty")(get_attr(self, TNX_NAME("shape")), "dtype"_a = np.attr(dtype));
    std::span<T> out = tnx::TypedArrayView<T>(result.ptr(), true).span();
    if (out.size() != indices.size())
        tnx::raise(PyExc_ValueError, "%zd element indices for %zd elements", indices.size(),
                   out.size());
    tnx::check(typed_attr_calls().read(self.ptr(), attrname.ptr(), static_cast<int>(type),
                                       indices.data(), static_cast<Py_ssize_t>(indices.size()),
                                       out.data()));
    return result;
}

py::object read_typed(const Traits &t, py::handle self, py::handle attrname, DataType type) {
    std::vector<std::int32_t> indices = call_indices(t, self);
    if (type == DataType::dbl) return read_into<double>(self, attrname, type, indices, "float64");
    return read_into<std::int32_t>(self, attrname, type, indices, "int32");
}

// A value of one of the kinds that convert to doubles without Python's
// per-value rules: a plain number, an array (as its data, tnx::dense_data)
// of the handle's shape with bool, int or float items, a one-element array
// holding a plain number. Returns
// the values in C order as a C-contiguous float64 array (the value itself
// when it is one), or nothing for every other value (which then takes the
// list path).
std::optional<py::object> typed_values(const Traits &t, py::handle self, py::handle value,
                                       DataType type) {
    py::handle np = tnx::numpy();
    const Py_ssize_t n = cell_count(t, self);
    auto repeated_double = [&](double d) {
        return np.attr("full")(n, d, "dtype"_a = np.attr("float64"));
    };
    if (truth(TNX_GLOBAL("_isstr")(value))) return std::nullopt;
    if (is_instance(value, np.attr("ndarray"))) {
        if (equals(get_attr(value, TNX_NAME("size")), 1)) {
            py::object single = tnx::call_method(value, TNX_NAME("item"));
            // As float() converts it for a double attribute; an int
            // attribute takes only a plain number this way.
            if (type != DataType::dbl && !PyLong_Check(single.ptr()) &&
                !PyFloat_Check(single.ptr()))
                return std::nullopt;
            py::object number = own(PyNumber_Float(single.ptr()));
            return repeated_double(PyFloat_AS_DOUBLE(number.ptr()));
        }
        py::object kind = get_attr(get_attr(value, TNX_NAME("dtype")), TNX_NAME("kind"));
        if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1 ||
            !std::strchr("biuf", static_cast<int>(PyUnicode_READ_CHAR(kind.ptr(), 0))))
            return std::nullopt;
        if (tnx::compare(get_attr(value, TNX_NAME("shape")), get_attr(self, TNX_NAME("shape")),
                         Py_NE))
            raise_attribute_error("Shape mismatch");
        return np.attr("ascontiguousarray")(value, "dtype"_a = np.attr("float64"));
    }
    if (truth(TNX_GLOBAL("_isscalar")(value))) {
        py::object number = own(PyNumber_Float(value.ptr()));
        return repeated_double(PyFloat_AS_DOUBLE(number.ptr()));
    }
    return std::nullopt;
}

}  // namespace

py::object getattr_hook(const Traits &t, PyObject *const *args) {
    PyObject *self = args[0], *name = args[1];
    // Private and special names are the handle's own fields and Python's
    // protocol probes: they never reach the engine, so a field missing from
    // the instance dictionary cannot recurse through getAttr.
    if (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
        PyUnicode_READ_CHAR(name, 0) == '_')
        tnx::raise(PyExc_AttributeError, "'tarnexpy.%s' object has no attribute '%U'",
                   t.class_name, name);
    return tnx::call_method(self, TNX_NAME("getAttr"), name);
}

py::object setattr_hook(const Traits &, PyObject *const *args) {
    py::handle self = args[0], name = args[1], value = args[2];
    py::object first = own(PySequence_GetItem(name.ptr(), 0));
    if (tnx::compare(first, py::str("_"), Py_EQ))
        tnx::check(PyObject_SetItem(get_attr(self, TNX_NAME("__dict__")).ptr(), name.ptr(),
                                    value.ptr()));
    else
        tnx::call_method(self, TNX_NAME("setAttr"), name, value);
    return py::none();
}

py::object dir(const Traits &, PyObject *const *args) {
    py::handle self = args[0];
    // A handle without a model has no engine attributes to list.
    py::object cmodel = get_attr(self, TNX_NAME("_cmodel"));
    py::object attrs = cmodel.is_none()
                           ? py::list()
                           : tnx::call(TNX_GLOBAL("_attrlist"), cmodel,
                                       get_attr(self, TNX_NAME("_typeenum")));
    py::object class_names = own(PyObject_Dir(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))));
    py::object keys = own(PySequence_List(get_attr(self, TNX_NAME("__dict__")).ptr()));
    py::object all = own(PyNumber_Add(own(PyNumber_Add(class_names.ptr(), keys.ptr())).ptr(),
                                      attrs.ptr()));
    py::object names = own(PySequence_List(own(PySet_New(all.ptr())).ptr()));
    tnx::check(PyList_Sort(names.ptr()));
    return names;
}

py::object get_attr(const Traits &t, PyObject *const *args) {
    py::handle self = args[0], attrname = args[1];
    py::handle np = tnx::numpy();
    if (has_no_model(self))
        return np.attr("array")(py::list()).attr("reshape")(get_attr(self, TNX_NAME("shape")));
    tnx::AttrInfo info = attr_info(t, self, attrname, t.get_kind_prefix);
    const DataType type = data_type_of(info.datatype);
    if (typed_path(type, "_gettypedattrlist", typed_attr_calls().list_reader))
        return read_typed(t, self, attrname, type);
    py::object indices = checked_index_list(t, self);
    py::object flat =
        tnx::call(TNX_GLOBAL("_gettypedattrlist"), self, attrname, info.datatype, indices);
    return values_array(flat, info.datatype, get_attr(self, TNX_NAME("shape")), attrname);
}

py::object set_attr(const Traits &t, PyObject *const *args) {
    py::handle self = args[0], attrname = args[1];
    if (has_no_model(self)) return py::none();
    tnx::AttrInfo info = attr_info(t, self, attrname, t.set_kind_prefix);
    if (equals(info.settable, 0))
        tnx::raise(PyExc_AttributeError, "Attribute '%S' cannot be set", attrname.ptr());
    // An array is read once, as its data: a subclass's shape is a claim, its
    // item() and tolist() are its own, and a masked array's data would
    // reveal what its mask hides.
    const py::object value = operand::data_if_array(args[2]);
    const DataType type = data_type_of(info.datatype);
    if (typed_path(type, "_settypedattrlist", typed_attr_calls().list_writer)) {
        if (std::optional<py::object> values = typed_values(t, self, value, type)) {
            std::vector<std::int32_t> indices = call_indices(t, self);
            // Taken after the index walk, which may run Python code.
            tnx::TypedArrayView<double> doubles(values->ptr());
            if (doubles.size() != static_cast<tnx::Index>(indices.size()))
                tnx::raise(PyExc_ValueError, "newval has %zd values for %zd indices",
                           doubles.size(), indices.size());
            tnx::check(typed_attr_calls().write(self.ptr(), attrname.ptr(), static_cast<int>(type),
                                                indices.data(),
                                                static_cast<Py_ssize_t>(indices.size()),
                                                doubles.span().data()));
            return py::none();
        }
    }
    py::object flat = flat_values(t, self, value, info.datatype);
    py::object indices = checked_index_list(t, self);
    tnx::call(TNX_GLOBAL("_settypedattrlist"), self, attrname, info.datatype, indices, flat);
    return py::none();
}

py::object prefetch_attr(const Traits &, PyObject *const *args) {
    py::handle self = args[0], attrname = args[1];
    if (!has_no_model(self)) tnx::call(TNX_GLOBAL("_prefetchattr"), self, attrname);
    return py::none();
}

}  // namespace arrayexpr::handle
