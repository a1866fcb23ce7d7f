#include <cstring>

#include "toolbox.h"

namespace py = pybind11;

namespace toolbox {

namespace {

// A NumPy bool, integer or real scalar. NumPy cannot have made `x` unless
// it was imported already, so it is looked up, never imported here.
bool is_numpy_real_scalar(py::handle x) {
    py::str name("numpy");
    auto numpy = py::reinterpret_steal<py::object>(PyImport_GetModule(name.ptr()));
    if (!numpy) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!py::isinstance(x, numpy.attr("generic"))) return false;
    std::string kind = py::str(x.attr("dtype").attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

bool isscalar(py::handle x) {
    if (PyFloat_Check(x.ptr())) return true;
    if (PyLong_Check(x.ptr())) {
        // Callers convert with float(); an int too large for it is no scalar.
        if (PyLong_AsDouble(x.ptr()) == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return is_numpy_real_scalar(x);
}

bool isstr(py::handle x) { return PyUnicode_Check(x.ptr()); }

py::bytes stringtobytes(py::handle s) {
    if (!PyUnicode_Check(s.ptr()))
        throw py::type_error(std::string("expected str, got ") + Py_TYPE(s.ptr())->tp_name);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    // The engine reads NUL-terminated text; an inner NUL would cut it short.
    if (std::memchr(utf8, '\0', static_cast<std::size_t>(size)))
        throw py::value_error("embedded null character");
    return py::bytes(utf8, static_cast<std::size_t>(size));
}

py::str bytestostring(py::handle b) {
    if (!PyObject_CheckBuffer(b.ptr()))
        throw py::type_error(std::string("expected bytes, got ") + Py_TYPE(b.ptr())->tp_name);
    Py_buffer view;
    if (PyObject_GetBuffer(b.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    PyObject *text = PyUnicode_DecodeUTF8(static_cast<const char *>(view.buf), view.len,
                                          "replace");
    PyBuffer_Release(&view);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

void register_values(py::module_ &m) {
    def_guarded(m, "_isscalar", &isscalar, py::arg("x"),
                "True for a single real number: a Python int or float, or a NumPy "
                "bool, integer or floating scalar.");
    def_guarded(m, "_isstr", &isstr, py::arg("x"), "True for a str.");
    def_guarded(m, "_stringtobytes", &stringtobytes, py::arg("s"),
                "The UTF-8 bytes of a str, for the engine.");
    def_guarded(m, "_bytestostring", &bytestostring, py::arg("b"),
                "The str of UTF-8 bytes from the engine; bad bytes become U+FFFD.");
}

}  // namespace toolbox
