// Owned references and the small protocol calls every module makes through
// them. A function here either returns an owned handle or throws
// pybind11::error_already_set with the Python exception set, so callers never
// write a release ladder on an error path.
#ifndef TNX_PYREF_H
#define TNX_PYREF_H

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tnx {

namespace py = pybind11;

// Takes ownership of a new reference; a null one means a Python error.
inline py::object own(PyObject *new_ref) {
    if (!new_ref) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(new_ref);
}

// A new owned reference to a borrowed object.
inline py::object hold(PyObject *borrowed) {
    return py::reinterpret_borrow<py::object>(borrowed);
}

// Throws the Python exception that a failed C API call left set.
inline void check(int status) {
    if (status < 0) throw py::error_already_set();
}

inline py::object get_attr(py::handle obj, PyObject *name) {
    return own(PyObject_GetAttr(obj.ptr(), name));
}

inline void set_attr(py::handle obj, PyObject *name, py::handle value) {
    check(PyObject_SetAttr(obj.ptr(), name, value.ptr()));
}

inline bool is_instance(py::handle obj, py::handle cls) {
    const int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    check(result);
    return result == 1;
}

// Python's truth value of an object (bool(obj)).
inline bool truth(py::handle obj) {
    const int result = PyObject_IsTrue(obj.ptr());
    check(result);
    return result == 1;
}

// a == b, a != b, ... as Python evaluates them, as a truth value.
inline bool compare(py::handle a, py::handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    check(result);
    return result == 1;
}

inline bool equals(py::handle obj, long value) {
    return compare(obj, own(PyLong_FromLong(value)), Py_EQ);
}

// Calls with positional arguments only, through vectorcall.
template <typename... Args>
py::object call(py::handle fn, Args... args) {
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    return own(PyObject_Vectorcall(fn.ptr(), argv + 1,
                                   sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(args...), the method looked up when this runs.
template <typename... Args>
py::object call_method(py::handle obj, PyObject *name, Args... args) {
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    return own(PyObject_VectorcallMethod(name, argv,
                                         (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

// Sets `type` with a message formatted as PyErr_Format formats it, then
// throws: the one form of every set-error-then-throw pair.
template <typename... Args>
[[noreturn]] void raise(PyObject *type, const char *format, Args... args) {
    PyErr_Format(type, format, args...);
    throw py::error_already_set();
}

// Raises `type` without arguments, as a bare `raise AssertionError` does.
[[noreturn]] inline void raise_bare(PyObject *type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

// Member bodies take the native call's arguments and return an owned
// result; native<> hands the new reference to the native-function core.
using MemberBody = py::object (*)(PyObject *const *args);

template <MemberBody Body>
PyObject *native(PyObject *const *args) {
    return Body(args).release().ptr();
}

}  // namespace tnx

#endif  // TNX_PYREF_H
