// Argument conversions and element helpers shared by the model helpers.
#ifndef NUCLEUS_MODEL_ARGS_H
#define NUCLEUS_MODEL_ARGS_H

#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/pyref.h"
#include "nucleus.h"

namespace nucleus {

inline std::string utf8_name(PyObject *str, const char *what) {
    if (!PyUnicode_Check(str))
        throw py::type_error(std::string(what) + " must be a str, not '" + Py_TYPE(str)->tp_name +
                             "'");
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(str, &size);
    if (!text) throw py::error_already_set();
    if (std::strlen(text) != static_cast<std::size_t>(size))
        throw py::value_error(std::string(what) + " must not contain NUL characters");
    return std::string(text, size);
}

inline int as_int(PyObject *obj, const char *what) {
    if (!PyLong_Check(obj)) throw py::type_error(std::string(what) + " must be an int");
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v < INT_MIN || v > INT_MAX) throw py::value_error(std::string(what) + " is out of range");
    return static_cast<int>(v);
}

// The engine's bounds: +-inf become +-TNX_INFINITY.
inline double engine_double(double v) {
    if (std::isinf(v)) return v > 0 ? TNX_INFINITY : -TNX_INFINITY;
    return v;
}

class BufferView {
public:
    BufferView(PyObject *obj, int flags) {
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) throw py::error_already_set();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    const Py_buffer &view() const { return view_; }

private:
    Py_buffer view_{};
};

inline bool format_is(const char *format, char code) {
    if (!format) return code == 'B';
    if (*format == '<' || *format == '=' || *format == '@') ++format;
    return format[0] == code && format[1] == '\0';
}

// A number for every element, or n doubles from a contiguous buffer.
inline std::vector<double> double_column(PyObject *arg, int n, const char *what) {
    if (classify(arg) == Kind::Number) return std::vector<double>(n, engine_double(to_double(arg)));
    if (!PyObject_CheckBuffer(arg))
        throw py::type_error(std::string(what) + " must be a number or a float64 array");
    BufferView buffer(arg, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    const Py_buffer &v = buffer.view();
    if (!format_is(v.format, 'd') || v.itemsize != sizeof(double))
        throw py::type_error(std::string(what) + " must hold float64 values");
    if (v.len != static_cast<Py_ssize_t>(n) * (Py_ssize_t)sizeof(double))
        throw py::value_error(std::string(what) + " must hold " + std::to_string(n) + " values");
    std::vector<double> values(n);
    const double *data = static_cast<const double *>(v.buf);
    for (int i = 0; i < n; ++i) values[i] = engine_double(data[i]);
    return values;
}

inline std::vector<char> kind_column(PyObject *arg, int n) {
    if (PyUnicode_Check(arg)) {
        std::string code = utf8_name(arg, "kind");
        if (code.size() != 1) throw py::value_error("kind must be one character");
        return std::vector<char>(n, code[0]);
    }
    if (!PyBytes_Check(arg)) throw py::type_error("kind must be a str or bytes");
    if (PyBytes_GET_SIZE(arg) != n)
        throw py::value_error("kind must hold " + std::to_string(n) + " characters");
    const char *data = PyBytes_AS_STRING(arg);
    return std::vector<char>(data, data + n);
}

// Names as the engine takes them plus the str objects the elements keep.
struct NameColumn {
    std::vector<std::string> text;
    std::vector<py::object> objects;
    std::vector<const char *> pointers() const {
        std::vector<const char *> p;
        for (const auto &t : text) p.push_back(t.c_str());
        return p;
    }
    PyObject *object(std::size_t i) const { return objects.empty() ? nullptr : objects[i].ptr(); }
};

inline NameColumn name_column(PyObject *arg, std::size_t n) {
    NameColumn names;
    if (arg == Py_None) return names;
    if (PyUnicode_Check(arg)) {
        if (n != 1) throw py::value_error("one name given for " + std::to_string(n) + " elements");
        names.text.push_back(utf8_name(arg, "name"));
        names.objects.push_back(borrow(arg));
        return names;
    }
    if (!PyList_Check(arg)) throw py::type_error("names must be None, a str or a list of str");
    if (static_cast<std::size_t>(PyList_GET_SIZE(arg)) != n)
        throw py::value_error("names must hold " + std::to_string(n) + " names");
    py::object list = borrow(arg);
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<std::size_t>(PyList_GET_SIZE(list.ptr())) != n)
            throw py::value_error("names changed while being read");
        py::object name = borrow(PyList_GET_ITEM(list.ptr(), i));
        names.text.push_back(utf8_name(name.ptr(), "name"));
        names.objects.push_back(std::move(name));
    }
    return names;
}

// The cells of a writable C-contiguous object array of n cells.
inline PyObject **object_cells(const BufferView &buffer, std::size_t n) {
    const Py_buffer &v = buffer.view();
    if (!format_is(v.format, 'O') || v.itemsize != sizeof(PyObject *))
        throw py::type_error("out must be an object array");
    if (v.len != static_cast<Py_ssize_t>(n * sizeof(PyObject *)))
        throw py::value_error("out must have " + std::to_string(n) + " cells");
    return static_cast<PyObject **>(v.buf);
}

// Stores the items of a list in the cells, releasing what they held.
inline void fill_cells(PyObject **cells, const py::object &list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        PyObject *old = cells[i];
        cells[i] = Py_NewRef(PyList_GET_ITEM(list.ptr(), i));
        Py_XDECREF(old);
    }
}

// The `out` argument of the element builders: None (no cells), or a
// writable C-contiguous object array of n cells, its buffer held while the
// holder lives.
class OutCells {
public:
    OutCells(PyObject *arg, std::size_t n) {
        if (arg == Py_None) return;
        buffer_.emplace(arg, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE);
        cells_ = object_cells(*buffer_, n);
    }
    // Stores the items of `list` in the cells, if there are cells.
    void fill(const py::object &list) const {
        if (cells_) fill_cells(cells_, list);
    }

private:
    std::optional<BufferView> buffer_;
    PyObject **cells_ = nullptr;
};

// A list of n new elements of `type` in this model, named by `names`,
// made in one pass.
inline py::object new_element_list(PyTypeObject *type, PyObject *cmodel, const NameColumn &names,
                                   std::size_t n) {
    py::object list = steal(PyList_New(static_cast<Py_ssize_t>(n)));
    tnx::GcPause pause;
    // Items stay NULL until made; a list dropped half filled releases only
    // what it holds.
    for (std::size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                        new_element(type, cmodel, names.object(i)).release().ptr());
    return list;
}

inline const char *count_attr(int owner) {
    switch (owner) {
    case TNX_OWNER_VAR: return "VarCount";
    case TNX_OWNER_CONSTR: return "NumConstrs";
    case TNX_OWNER_QCONSTR: return "NumQConstrs";
    default: return "GenCount";
    }
}

inline const char *kind_name(int owner) {
    switch (owner) {
    case TNX_OWNER_VAR: return "Var";
    case TNX_OWNER_CONSTR: return "Constr";
    case TNX_OWNER_QCONSTR: return "QConstr";
    default: return "GenConstr";
    }
}

inline ElementObject *elem(PyObject *o) { return reinterpret_cast<ElementObject *>(o); }

// The column of a variable that may appear in a new row of this model.
inline int column_of(PyObject *var, PyObject *cmodel) {
    ElementObject *v = elem(var);
    if (v->cmodel != cmodel || v->index < 0)
        throw_tarnex(TNX_ERROR_NOT_IN_MODEL, "Variable not in model");
    return v->index;
}

inline std::vector<py::object> list_items(PyObject *list, const char *what) {
    if (!PyList_Check(list)) throw py::type_error(std::string(what) + " must be a list");
    std::vector<py::object> items;
    items.reserve(PyList_GET_SIZE(list));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        items.push_back(borrow(PyList_GET_ITEM(list, i)));
    return items;
}

}  // namespace nucleus

#endif  // NUCLEUS_MODEL_ARGS_H
