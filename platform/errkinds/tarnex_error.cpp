/*
 * Creates TarnexError at run time by calling type() with Exception as the base, then adds __init__
 * and __str__, written in C, as method descriptors bound to that class. __init__ takes errno and
 * message, by position or keyword, and stores them as attributes and as args. __str__ returns the
 * str of the message attribute. Both methods start with a NativeEntry guard and return NULL, with
 * the Python error set, on any failure.
 */
#include "errkinds.h"
#include "runtime/stack_guard.h"

namespace py = pybind11;

namespace errkinds {

namespace {

// Both methods run Python code that may call them again: a subclass's
// __setattr__, the message's own str().
PyObject *tarnex_error_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    tnx::NativeEntry entry;
    // When the entry guard reports false, the method returns before any Python code runs.
    if (!entry) return nullptr;
    static const char *keywords[] = {"errno", "message", nullptr};
    PyObject *errnum = nullptr, *message = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:TarnexError",
                                     const_cast<char **>(keywords), &errnum, &message))
        return nullptr;
    // args stays (errno, message) also when given by keyword, for pickling.
    auto pair = py::reinterpret_steal<py::object>(PyTuple_Pack(2, errnum, message));
    // The checks short-circuit, so the first failure returns NULL with its error set. A failed
    // PyTuple_Pack also stops here.
    if (!pair || PyObject_SetAttrString(self, "args", pair.ptr()) < 0 ||
        PyObject_SetAttrString(self, "errno", errnum) < 0 ||
        PyObject_SetAttrString(self, "message", message) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *tarnex_error_str(PyObject *self, PyObject *) {
    tnx::NativeEntry entry;
    if (!entry) return nullptr;
    auto message = py::reinterpret_steal<py::object>(PyObject_GetAttrString(self, "message"));
    return message ? PyObject_Str(message.ptr()) : nullptr;
}

// The cast through a plain function pointer fits the three-argument __init__ into PyCFunction, as
// METH_KEYWORDS requires. The array has no sentinel because it is walked with a range loop.
PyMethodDef tarnex_error_methods[] = {
    {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tarnex_error_init)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__str__", tarnex_error_str, METH_NOARGS, nullptr},
};

}  // namespace

py::object make_tarnex_error(const char *module_name) {
    py::dict ns;
    ns["__module__"] = module_name;
    ns["__doc__"] =
        "TarnexError(errno, message)\n"
        "\n"
        "Error reported by the optimizer engine or the modelling layer:\n"
        "errno is the engine's status code (0 when the error does not\n"
        "come from the engine), message the text.";
    auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    auto exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
    py::object cls = type("TarnexError", py::make_tuple(exception), ns);
    for (PyMethodDef &def : tarnex_error_methods) {
        auto method = py::reinterpret_steal<py::object>(
            PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &def));
        if (!method) throw py::error_already_set();
        cls.attr(def.ml_name) = method;
    }
    return cls;
}

}  // namespace errkinds
