// Attribute access of MVar: the optimizer attributes of all variables of a
// handle, read and written through one batched list call of _propaccess.
#include <cstdint>
#include <span>

#include "attr_protocol.h"
#include "mvar_internal.h"

namespace arrayexpr::mvar {

using namespace pybind11::literals;

namespace {

using tnx::DataType;
using tnx::data_type_of;
using tnx::equals;
using tnx::truth;

[[noreturn]] void raise_attribute_error(const char *message) {
    PyErr_SetString(PyExc_AttributeError, message);
    throw py::error_already_set();
}

// The attribute's owner kind is not that of variables.
[[noreturn]] void raise_not_var_attribute(py::handle attrname) {
    PyErr_Format(PyExc_AttributeError, "'tarnexpy.Var' object has no attribute '%S'",
                 attrname.ptr());
    throw py::error_already_set();
}

// The attribute's information; the attribute must belong to variables.
tnx::AttrInfo attr_info(py::handle self, py::handle attrname) {
    tnx::AttrInfo info = tnx::attr_info(self, attrname);
    if (!equals(info.owner, 1)) raise_not_var_attribute(attrname);
    return info;
}

bool has_no_model(py::handle self) { return get_attr(self, TNX_NAME("_cmodel")).is_none(); }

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

// One value per cell, in C order, from any of the accepted value kinds.
py::object flat_values(py::handle self, py::handle value, py::handle datatype) {
    py::handle np = tnx::numpy();
    const Py_ssize_t n = get_attr(vararr_of(self), TNX_NAME("size")).cast<Py_ssize_t>();
    if (truth(TNX_GLOBAL("_isstr")(value))) return repeated(value, n);

    if (is_instance(value, np.attr("ndarray"))) {
        if (equals(get_attr(value, TNX_NAME("size")), 1)) {
            // Text stays text and ints stay ints; only doubles are floats.
            py::object single = value.attr("item")();
            if (data_type_of(datatype) == DataType::dbl) single = own(PyNumber_Float(single.ptr()));
            return repeated(single, n);
        }
        py::object shape = get_attr(self, TNX_NAME("shape"));
        int differs =
            PyObject_RichCompareBool(get_attr(value, TNX_NAME("shape")).ptr(), shape.ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        if (differs) raise_attribute_error("Shape mismatch");
        // A subclass may ravel to another shape (a matrix stays 2-D) or
        // list itself otherwise; its flat iterator is what it holds.
        if (!Py_IS_TYPE(value.ptr(), reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr())))
            return own(PySequence_List(get_attr(value, TNX_NAME("flat")).ptr()));
        return value.attr("ravel")().attr("tolist")();
    }

    if (truth(TNX_GLOBAL("_isscalar")(value)))
        return repeated(own(PyNumber_Float(value.ptr())), n);

    if (is_instance(value, TNX_GLOBAL("Iterable"))) {
        py::object items = own(PySequence_List(value.ptr()));
        const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
        if (count == 1) return repeated(PyList_GET_ITEM(items.ptr(), 0), n);
        py::object shape = own(PySequence_Tuple(get_attr(self, TNX_NAME("shape")).ptr()));
        if (PyTuple_GET_SIZE(shape.ptr()) != 1 || !equals(PyTuple_GET_ITEM(shape.ptr(), 0), count))
            raise_attribute_error("Shape mismatch");
        return items;
    }
    raise_attribute_error("Use scalar or ndarray to set attribute");
}

}  // namespace

py::object getattr_member(PyObject *const *args) {
    PyObject *self = args[0], *name = args[1];
    // Private and special names are the handle's own fields and Python's
    // protocol probes: they never reach the engine, so a field missing from
    // the instance dictionary cannot recurse through getAttr.
    if (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
        PyUnicode_READ_CHAR(name, 0) == '_') {
        PyErr_Format(PyExc_AttributeError, "'tarnexpy.MVar' object has no attribute '%U'", name);
        throw py::error_already_set();
    }
    return own(PyObject_CallMethodOneArg(self, TNX_NAME("getAttr"), name));
}

py::object setattr_member(PyObject *const *args) {
    py::handle self = args[0], name = args[1], value = args[2];
    py::object first = own(PySequence_GetItem(name.ptr(), 0));
    py::object underscore = py::str("_");
    int is_private = PyObject_RichCompareBool(first.ptr(), underscore.ptr(), Py_EQ);
    if (is_private < 0) throw py::error_already_set();
    if (is_private) {
        py::object dict = get_attr(self, TNX_NAME("__dict__"));
        if (PyObject_SetItem(dict.ptr(), name.ptr(), value.ptr()) < 0)
            throw py::error_already_set();
    } else {
        own(PyObject_CallMethodObjArgs(self.ptr(), TNX_NAME("setAttr"), name.ptr(), value.ptr(),
                                       nullptr));
    }
    return py::none();
}

py::object dir_member(PyObject *const *args) {
    py::handle self = args[0];
    py::object attrs = TNX_GLOBAL("_attrlist")(get_attr(self, TNX_NAME("_cmodel")),
                                               get_attr(self, TNX_NAME("_typeenum")));
    py::object class_names = own(PyObject_Dir(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))));
    py::object keys = own(PySequence_List(get_attr(self, TNX_NAME("__dict__")).ptr()));
    py::object all = own(PyNumber_Add(own(PyNumber_Add(class_names.ptr(), keys.ptr())).ptr(),
                                      attrs.ptr()));
    py::object names = own(PySequence_List(own(PySet_New(all.ptr())).ptr()));
    if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
    return names;
}

py::object get_attr_member(PyObject *const *args) {
    py::handle self = args[0], attrname = args[1];
    py::handle np = tnx::numpy();
    if (has_no_model(self))
        return np.attr("array")(py::list()).attr("reshape")(get_attr(self, TNX_NAME("shape")));
    tnx::AttrInfo info = attr_info(self, attrname);
    py::object flat =
        TNX_GLOBAL("_gettypedattrlist")(self, attrname, info.datatype, index_list(self));
    return values_array(flat, info.datatype, get_attr(self, TNX_NAME("shape")), attrname);
}

py::object set_attr_member(PyObject *const *args) {
    py::handle self = args[0], attrname = args[1], value = args[2];
    if (has_no_model(self)) return py::none();
    tnx::AttrInfo info = attr_info(self, attrname);
    if (equals(info.settable, 0)) {
        PyErr_Format(PyExc_AttributeError, "Attribute '%S' cannot be set", attrname.ptr());
        throw py::error_already_set();
    }
    py::object flat = flat_values(self, value, info.datatype);
    TNX_GLOBAL("_settypedattrlist")(self, attrname, info.datatype, index_list(self), flat);
    return py::none();
}

py::object prefetch_attr_member(PyObject *const *args) {
    py::handle self = args[0], attrname = args[1];
    if (!has_no_model(self)) TNX_GLOBAL("_prefetchattr")(self, attrname);
    return py::none();
}

}  // namespace arrayexpr::mvar
