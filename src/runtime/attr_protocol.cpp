/*
 * Turns the engine's data-type codes into DataType and unpacks the `_getattrinfo` result as
 * Python's three-name unpacking would, raising the same TypeError and ValueError messages.
 */
#include "attr_protocol.h"

#include "native_function.h"
#include "pyref.h"

namespace tnx {

DataType data_type_of(py::handle code) {
    // An exact int takes the fast path: an overflow or a value outside 0..3 gives unknown. A bool
    // is not an exact int and goes to the equality loop, where True equals 1 and becomes integer.
    if (PyLong_CheckExact(code.ptr())) {
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
        return (!overflow && v >= 0 && v <= 3) ? static_cast<DataType>(v) : DataType::unknown;
    }
    // Other objects are compared with 0 through 3 in turn. For example, 2.0 fails 0 and 1 and
    // matches 2, giving dbl.
    for (long k = 0; k <= 3; ++k)
        if (equals(code, k)) return static_cast<DataType>(k);
    return DataType::unknown;
}

AttrInfo attr_info(py::handle obj, py::handle attrname) {
    py::object triple = call(TNX_GLOBAL("_getattrinfo"), obj, attrname);
    PyObject *it = PyObject_GetIter(triple.ptr());
    if (!it) {
        // Only a TypeError is rewritten into the unpacking message. Any other error from iter()
        // passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                  Py_TYPE(triple.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = own(it);
    py::object items[3];
    for (int k = 0; k < 3; ++k) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", k);
        }
        items[k] = own(item);
    }
    // A fourth item means the result is too long. The item's reference is released before raising.
    if (PyObject *extra = PyIter_Next(iter.ptr())) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    // PyIter_Next also returns null on an error, which is checked here after the three items are
    // taken.
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1]), std::move(items[2])};
}

}  // namespace tnx
