// Element names with indices ("x[1,2]") for one element and for every cell
// of an array shape, and the shortening of one-element index tuples.
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/lazy_modules.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "buildkit.h"

namespace buildkit {

namespace {

// Names made of a fixed text and an ASCII tail ("[0,3]"), each written once
// into a string of its final length.
class NameWriter {
public:
    // The prefix must already be a str. Its length and widest character are read once, so that
    // every name made from it gets a string of the same kind as the prefix.
    explicit NameWriter(py::object prefix)
        : prefix_(std::move(prefix)),
          length_(PyUnicode_GET_LENGTH(prefix_.ptr())),
          maxchar_(PyUnicode_MAX_CHAR_VALUE(prefix_.ptr())) {}

    // Allocates the exact final length, prefix length plus tail size, and copies the prefix's raw
    // data in. Prefix "x" with tail "[0,3]" gives a string of length 6. The tail must be ASCII,
    // since its bytes are written as code points.
    py::object make(std::string_view tail) const {
        py::object name = own(PyUnicode_New(length_ + static_cast<Py_ssize_t>(tail.size()),
                                            maxchar_));
        // The new string has the prefix's kind: the tail is ASCII.
        const int kind = PyUnicode_KIND(name.ptr());
        void *data = PyUnicode_DATA(name.ptr());
        std::memcpy(data, PyUnicode_DATA(prefix_.ptr()), static_cast<size_t>(length_) * kind);
        // In a 1-byte string each ASCII char is one byte and can be copied in bulk. Wider kinds
        // need each char written as a code point.
        if (kind == PyUnicode_1BYTE_KIND) {
            std::memcpy(static_cast<char *>(data) + length_, tail.data(), tail.size());
        } else {
            Py_ssize_t at = length_;
            for (char c : tail) PyUnicode_WRITE(kind, data, at++, static_cast<Py_UCS4>(c));
        }
        return name;
    }

private:
    py::object prefix_;
    Py_ssize_t length_;
    Py_UCS4 maxchar_;
};

// format(obj, code) as a str.
py::object format_text(py::handle obj, const char *code) {
    py::str format_code(code);
    return own(PyObject_Format(obj.ptr(), format_code.ptr()));
}

// 24 chars hold any long long (at most 20 with the sign), so to_chars cannot run out of room and
// its error code is not checked.
void append_decimal(std::string &out, long long value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

// Goes through __index__, so a float extent raises TypeError, and a value beyond Py_ssize_t raises
// OverflowError.
Py_ssize_t index_value(py::handle obj) {
    py::object index = own(PyNumber_Index(obj.ptr()));
    const Py_ssize_t value = PyLong_AsSsize_t(index.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// The largest dimension as a C int.
int largest_dimension(py::handle shape) {
    // Python's max over the shape, converted through __index__. The overflow flag and the INT
    // range test reject values a C int cannot hold, whatever the width of long.
    py::object largest = call(TNX_GLOBAL("max"), shape);
    py::object index = own(PyNumber_Index(largest.ptr()));
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || value > INT_MAX || value < INT_MIN)
        tnx::raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(value);
}

// Names of a shape with at most one axis longer than 1: the zero components
// around the running index are written once.
py::object vector_names(py::handle prefix, py::handle shape, int n) {
    py::handle np = tnx::numpy();
    // argmax picks the first longest axis. For shape (1,4,1): axis 1 and after 1, so tail "[0,"
    // and foot ",0]", giving "x[0,0,0]" through "x[0,3,0]".
    const Py_ssize_t axis = index_value(np.attr("argmax")(shape));
    const Py_ssize_t after = tnx::length(shape) - axis - 1;
    // A zero or negative n gives an empty list, so a shape such as (0,) has no names.
    py::object names = own(PyList_New(n > 0 ? n : 0));
    if (n <= 0) return names;
    const NameWriter writer(format_text(prefix, ""));
    std::string tail = "[";
    for (Py_ssize_t k = 0; k < axis; ++k) tail += "0,";
    // head marks where the running index starts. Each pass truncates back to it, so the leading
    // zeros are never rewritten.
    const size_t head = tail.size();
    std::string foot;
    for (Py_ssize_t k = 0; k < after; ++k) foot += ",0";
    foot += "]";
    for (int j = 0; j < n; ++j) {
        tail.resize(head);
        append_decimal(tail, j);
        tail += foot;
        // PyList_SET_ITEM steals the reference, hence release().
        PyList_SET_ITEM(names.ptr(), j, writer.make(tail).release().ptr());
    }
    return names;
}

// Names of every cell of any shape, in row-major order.
py::object grid_names(py::handle prefix, py::handle shape) {
    // All extents are read first. Any extent of zero or below means no cells, so the result is the
    // empty list.
    std::vector<Py_ssize_t> dims;
    for (py::handle extent : shape) dims.push_back(index_value(extent));
    py::object names = own(PyList_New(0));
    for (Py_ssize_t d : dims)
        if (d <= 0) return names;
    // This path formats the prefix with "s", which a non-str prefix type may refuse, unlike the ""
    // used by vector_names.
    const NameWriter writer(format_text(prefix, "s"));
    std::vector<Py_ssize_t> at(dims.size(), 0);
    std::string tail;
    while (true) {
        tail.assign(1, '[');
        for (size_t k = 0; k < at.size(); ++k) {
            if (k) tail += ',';
            append_decimal(tail, at[k]);
        }
        tail += ']';
        tnx::check(PyList_Append(names.ptr(), writer.make(tail).ptr()));
        size_t k = at.size();
        while (k > 0 && ++at[k - 1] == dims[k - 1]) at[--k] = 0;
        if (k == 0) return names;
    }
}

}  // namespace

// A falsy name gives "". A string index is used whole, and any other index is iterated with its
// items joined by ",". A TypeError anywhere in the try, such as from iterating the int 5, falls
// back to str(index): "x", (1,2) gives "x[1,2]" and "x", 5 gives "x[5]".
py::object indexname(PyObject *const *args) {
    py::handle name = args[0], index = args[1];
    if (!tnx::truth(name)) return py::str("");
    py::object text;
    try {
        if (tnx::truth(call(TNX_GLOBAL("_isstr"), index))) {
            text = own(PyObject_Str(index.ptr()));
        } else {
            py::object parts = own(PyList_New(0));
            py::object items = own(PyObject_GetIter(index.ptr()));
            while (PyObject *item = PyIter_Next(items.ptr())) {
                // Takes ownership of the new reference PyIter_Next returned.
                py::object held = own(item);
                tnx::check(PyList_Append(parts.ptr(), own(PyObject_Str(item)).ptr()));
            }
            // PyIter_Next returns NULL both at the end and on error; only a pending error is
            // rethrown.
            if (PyErr_Occurred()) throw py::error_already_set();
            text = own(PyUnicode_Join(py::str(",").ptr(), parts.ptr()));
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        text = own(PyObject_Str(index.ptr()));
    }
    py::object base = own(PyObject_Str(name.ptr()));
    return own(PyUnicode_FromFormat("%U[%U]", base.ptr(), text.ptr()));
}

// A one-element tuple becomes its element, so (5,) gives 5. Any other length gives the same object
// back as a new reference.
py::object simplify_tuple(PyObject *const *args) {
    py::handle tup = args[0];
    if (tnx::length(tup) == 1) return own(PyObject_GetItem(tup.ptr(), py::int_(0).ptr()));
    return tnx::hold(tup.ptr());
}

py::object nd_indexed_names(PyObject *const *args) {
    py::handle prefix = args[0], shape = args[1];
    py::handle np = tnx::numpy();
    // The empty shape is a scalar: one name, the prefix itself, not formatted.
    if (tnx::compare(shape, py::tuple(), Py_EQ)) {
        py::list one(1);
        one[0] = prefix;
        return one;
    }
    // If the product equals the largest extent, no two axes are longer than 1. (1,4,1) has product
    // 4 and max 4, so it takes the vector path. (2,3) has product 6 against 3, and (0,3) has 0
    // against 3, so both go to the grid path, the latter giving an empty list.
    const int n = largest_dimension(shape);
    if (tnx::truth(tnx::own(PyObject_RichCompare(np.attr("prod")(shape).ptr(),
                                                 py::int_(n).ptr(), Py_EQ))))
        return vector_names(prefix, shape, n);
    return grid_names(prefix, shape);
}

}  // namespace buildkit
