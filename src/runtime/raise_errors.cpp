#include "raise_errors.h"

#include "native_function.h"
#include "pyref.h"

namespace py = pybind11;

namespace tnx {

void throw_tarnex_error(long errnum, const char *message) {
    throw_tarnex_error(py::int_(errnum), py::str(message));
}

void raise_new(py::handle exc_type, std::initializer_list<py::handle> args) {
    py::tuple argtuple(args.size());
    size_t i = 0;
    for (py::handle a : args) argtuple[i++] = a;
    py::object exc = own(PyObject_Call(exc_type.ptr(), argtuple.ptr(), nullptr));
    if (!PyExceptionInstance_Check(exc.ptr()))
        throw py::type_error("exceptions must derive from BaseException");
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void throw_tarnex_error(py::handle errnum, py::handle message) {
    raise_new(TNX_GLOBAL("TarnexError"), {errnum, message});
}

void chain_context(PyObject *context) {
    if (!context || !PyErr_Occurred()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    if (value && value != context && PyExceptionInstance_Check(context)) {
        // Cut a chain that already leads back to the new exception, as
        // Python does, so the context chain never becomes a cycle. A chain
        // that loops elsewhere is left alone; the slow cursor (moving at
        // half speed) meets the fast one there.
        PyObject *o = context, *slow = context;
        bool slow_moves = false;
        while (PyObject *next = PyException_GetContext(o)) {
            Py_DECREF(next);  // the chain keeps it alive
            if (next == value) {
                PyException_SetContext(o, nullptr);
                break;
            }
            o = next;
            if (o == slow) break;
            if (slow_moves) {
                PyObject *s = PyException_GetContext(slow);
                Py_XDECREF(s);
                slow = s;
            }
            slow_moves = !slow_moves;
        }
        PyException_SetContext(value, Py_NewRef(context));
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace tnx
