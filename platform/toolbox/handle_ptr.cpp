#include "toolbox.h"

namespace py = pybind11;

namespace toolbox {

void *handle_ptr(PyObject *handle) noexcept {
    if (!handle || handle == Py_None) {
        PyErr_SetString(PyExc_ValueError, "Model is not available (None)");
        return nullptr;
    }
    auto value = py::reinterpret_steal<py::object>(
        PyObject_GetAttrString(handle, "_enginehandle"));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "Expected a model handle, got %s",
                         Py_TYPE(handle)->tp_name);
        }
        return nullptr;
    }
    if (!PyLong_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "_enginehandle of %s must be an int, got %s",
                     Py_TYPE(handle)->tp_name, Py_TYPE(value.ptr())->tp_name);
        return nullptr;
    }
    void *ptr = PyLong_AsVoidPtr(value.ptr());
    if (!ptr && !PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError, "Model has been disposed");
    return ptr;
}

}  // namespace toolbox
