// Number tests and other small services of the module.
#include <memory>

#include "nucleus.h"

namespace nucleus {

namespace {

// Looked up once and kept for the life of the process.
PyObject *imported_attr(PyObject *&cache, const char *module, const char *name) {
    if (!cache) {
        // release() hands the new reference to the static cache, so the cache holds it for good.
        py::object mod = steal(PyImport_ImportModule(module));
        cache = steal(PyObject_GetAttrString(mod.ptr(), name)).release().ptr();
    }
    return cache;
}

PyObject *tarnex_error_class() {
    static PyObject *cls = nullptr;
    return imported_attr(cls, "tarnexpy._errkinds", "TarnexError");
}

PyObject *real_abc() {
    static PyObject *cls = nullptr;
    return imported_attr(cls, "numbers", "Real");
}

}  // namespace

void throw_tarnex(int code, const std::string &message) {
    PyObject *cls = tarnex_error_class();
    py::object args = py::make_tuple(code, py::str(message.data(), message.size()));
    // The instance is built by calling the class with (code, message), then raised with
    // PyErr_SetObject and thrown as error_already_set.
    py::object error = steal(PyObject_CallObject(cls, args.ptr()));
    PyErr_SetObject(cls, error.ptr());
    throw py::error_already_set();
}

void throw_engine(TNXmodel *model, int status) {
    // A null model still raises, with the status and a fixed text.
    throw_tarnex(status, model ? tnx_model_last_error(model) : "engine model is gone");
}

void add_type(PyObject *module, const char *name, PyTypeObject *type) {
    if (PyType_Ready(type) < 0 ||
        PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject *>(type)) < 0)
        throw py::error_already_set();
}

bool is_number(PyObject *obj) { return classify(obj) == Kind::Number; }

double to_double(PyObject *obj) {
    double v = PyFloat_AsDouble(obj);
    // -1.0 is also a valid value, so only PyErr_Occurred separates a failure from a real -1.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

Kind classify(PyObject *obj) {
    // The model's own expression types are tested first. A bool passes PyLong_Check and so counts
    // as a number.
    if (is_var(obj)) return Kind::Var;
    if (is_linexpr(obj)) return Kind::Lin;
    if (is_quadexpr(obj)) return Kind::Quad;
    if (PyFloat_Check(obj) || PyLong_Check(obj)) return Kind::Number;
    // Cheap refusals before the ABC test, which NumPy's scalars pass.
    if (PyUnicode_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj) || obj == Py_None)
        return Kind::Unknown;
    // Only objects that reach this point cost an isinstance check against numbers.Real.
    int rc = PyObject_IsInstance(obj, real_abc());
    if (rc < 0) throw py::error_already_set();
    return rc == 1 ? Kind::Number : Kind::Unknown;
}

std::string float_text(double value) {
    // The 'r' format gives the shortest text that reads back as the same double. Py_DTSF_ADD_DOT_0
    // adds ".0" to integral values, so 3.0 reads "3.0" and not "3". The unique_ptr frees the
    // buffer with PyMem_Free.
    std::unique_ptr<char, decltype(&PyMem_Free)> text(
        PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr), PyMem_Free);
    if (!text) throw py::error_already_set();
    return text.get();
}

const Names &names() {
    // The relation symbols are interned once and kept for the life of the process.
    static const Names interned = {
        PyUnicode_InternFromString("<"),
        PyUnicode_InternFromString(">"),
        PyUnicode_InternFromString("="),
    };
    return interned;
}

}  // namespace nucleus
