/*
 * Holds the shared rules of the attribute calls. Names are encoded to the engine's bytes through
 * _stringtobytes, and an embedded NUL is refused. An engine model pointer is resolved from a
 * Python handle. Python values are converted to the engine's int, double, char and C string,
 * failing with Python-style messages. Engine results are turned back into Python objects, and the
 * AttributeError and TarnexError messages of every attribute function are built here.
 */
#include "attr_rules.h"

#include <cstdio>
#include <cstring>

#include "attr_kernels.h"

namespace propaccess {

// engine_model asks this object for the engine pointer behind each model handle.
Natives natives;

// ---- names and handles ---------------------------------------------------

bool name_has_nul(py::handle attrname) {
    // Names that are not str report no NUL here. Once encoded, they are checked by
    // AttrName::has_nul instead.
    if (!PyUnicode_Check(attrname.ptr())) return false;
    // The search runs over the whole string. It returns -1 when there is no NUL and -2 on error.
    Py_ssize_t at =
        PyUnicode_FindChar(attrname.ptr(), 0, 0, PyUnicode_GetLength(attrname.ptr()), 1);
    if (at == -2) throw py::error_already_set();
    return at >= 0;
}

// A bytearray could change under the engine's pointer; a bytes copy cannot.
static py::object stable_bytes(py::object b) {
    // Objects other than bytearray are returned as they are. A non-bytes result is refused later,
    // by c_str or engine_string.
    if (!PyByteArray_Check(b.ptr())) return b;
    return own(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(b.ptr()),
                                         PyByteArray_GET_SIZE(b.ptr())));
}

// The name is encoded once. c_str points into the bytes held here, so the pointer stays valid only
// while this AttrName lives.
AttrName::AttrName(py::handle attrname)
    : bytes_(stable_bytes(call(TNX_GLOBAL("_stringtobytes"), attrname))) {}

static py::handle refuse_nul(py::handle obj, py::handle attrname) {
    if (name_has_nul(attrname)) raise_no_attribute(obj, attrname);
    return attrname;
}

// A str name with a NUL raises the missing-attribute AttributeError before _stringtobytes is
// called.
AttrName::AttrName(py::handle obj, py::handle attrname) : AttrName(refuse_nul(obj, attrname)) {}

const char *AttrName::c_str() const {
    PyObject *b = bytes_.ptr();
    if (PyBytes_Check(b)) return PyBytes_AS_STRING(b);
    // A _stringtobytes result other than bytes becomes a TypeError at first use, not at
    // construction.
    tnx::raise(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(b)->tp_name);
}

bool AttrName::has_nul() const {
    const char *s = c_str();
    Py_ssize_t n = PyBytes_GET_SIZE(bytes_.ptr());
    return n > 0 && std::memchr(s, '\0', static_cast<size_t>(n)) != nullptr;
}

ModelRef engine_model(py::handle cmodel) {
    // Failure is detected only by a pending Python error. A null pointer returned without an error
    // is passed on unchanged. The ModelRef keeps a reference to cmodel.
    void *p = natives.ptr(cmodel.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    return {py::reinterpret_borrow<py::object>(cmodel), static_cast<TNXmodel *>(p)};
}

TNXmodel *ModelRef::again() const { return engine_model(holder).ptr; }

ModelRef model_of(py::handle obj) {
    py::object cmodel = own(PyObject_GetAttr(obj.ptr(), TNX_NAME("_cmodel")));
    return engine_model(cmodel);
}

const char *engine_name(const AttrName &name, py::handle obj, py::handle attrname) {
    if (name.has_nul()) raise_no_attribute(obj, attrname);
    return name.c_str();
}

// ---- values to the engine ------------------------------------------------

static int long_to_c_int(PyObject *v) {
    int overflow = 0;
    // Values beyond long set the overflow flag, and fits_int catches values that fit a long but
    // not an int. For example, with a 64-bit long, 2**40 raises OverflowError.
    long x = PyLong_AsLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || !fits_int(x)) {
        tnx::raise(PyExc_OverflowError, "value too large to convert to int");
    }
    return static_cast<int>(x);
}

// Any object with __int__ or __index__ is accepted through PyNumber_Long, so a float index such as
// 2.7 truncates to 2. Objects with neither raise TypeError.
int to_c_int(py::handle value) {
    PyObject *v = value.ptr();
    if (PyLong_Check(v)) return long_to_c_int(v);
    PyNumberMethods *nb = Py_TYPE(v)->tp_as_number;
    if (!nb || (!nb->nb_int && !nb->nb_index)) {
        tnx::raise(PyExc_TypeError, "an integer is required");
    }
    py::object as_int = own(PyNumber_Long(v));
    return long_to_c_int(as_int.ptr());
}

// The checks run in this order: int, then __index__, then float-like values, which must be whole.
// So 3.0 gives 3, while 3.5 raises "Attribute '<name>' takes integer value". Anything else falls
// back to to_c_int.
int int_value(py::handle value, py::handle attrname) {
    PyObject *v = value.ptr();
    if (PyLong_Check(v)) return long_to_c_int(v);
    if (PyIndex_Check(v)) {
        py::object as_int = own(PyNumber_Index(v));
        return long_to_c_int(as_int.ptr());
    }
    PyNumberMethods *nb = Py_TYPE(v)->tp_as_number;
    if (PyFloat_Check(v) || (nb && nb->nb_float)) {
        int out = 0;
        switch (int_from_double(to_c_double(value), &out)) {
        case IntFromDouble::ok:
            return out;
        case IntFromDouble::not_integral:
            raise_takes(attrname, "integer");
        case IntFromDouble::out_of_range:
            tnx::raise(PyExc_OverflowError, "value too large to convert to int");
        }
    }
    return to_c_int(value);
}

double to_c_double(py::handle value) {
    PyObject *v = value.ptr();
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    // -1.0 is also a valid result, so only a pending error marks a failure.
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

char char_value(py::handle value) {
    PyObject *v = value.ptr();
    Py_UCS4 code;
    // A str must have length 1, or ValueError is raised. A bytes or bytearray must have length 1,
    // or TypeError is raised.
    if (PyUnicode_Check(v)) {
        Py_ssize_t len = PyUnicode_GetLength(v);
        if (len != 1) {
            PyErr_Format(PyExc_ValueError,
                         "only single character unicode strings can be converted to "
                         "Py_UCS4, got length %zd",
                         len);
            throw py::error_already_set();
        }
        code = PyUnicode_ReadChar(v, 0);
    } else if (PyBytes_Check(v) || PyByteArray_Check(v)) {
        bool is_bytes = PyBytes_Check(v);
        Py_ssize_t len = is_bytes ? PyBytes_GET_SIZE(v) : PyByteArray_GET_SIZE(v);
        if (len != 1) {
            PyErr_Format(PyExc_TypeError,
                         "ord() expected a character, but string of length %zd found", len);
            throw py::error_already_set();
        }
        code = static_cast<unsigned char>(is_bytes ? PyBytes_AS_STRING(v)[0]
                                                   : PyByteArray_AS_STRING(v)[0]);
    } else {
        PyErr_Format(PyExc_TypeError, "ord() expected string of length 1, but %.200s found",
                     Py_TYPE(v)->tp_name);
        throw py::error_already_set();
    }
    // One engine char holds codes up to 0xFF. U+00E9 fits, while U+20AC raises "character U+20AC
    // does not fit in one byte".
    if (code > 0xFF) {
        char message[64];
        std::snprintf(message, sizeof message, "character U+%04X does not fit in one byte",
                      static_cast<unsigned>(code));
        tnx::raise(PyExc_ValueError, "%s", message);
    }
    return static_cast<char>(static_cast<unsigned char>(code));
}

py::object engine_string(py::handle value, py::handle stringtobytes) {
    py::object b = stable_bytes(call(stringtobytes, value));
    if (!PyBytes_Check(b.ptr())) {
        tnx::raise(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(b.ptr())->tp_name);
    }
    Py_ssize_t n = PyBytes_GET_SIZE(b.ptr());
    // The engine reads a NUL-terminated string, so an embedded NUL would cut the value short. It
    // is refused with ValueError.
    if (n > 0 && std::memchr(PyBytes_AS_STRING(b.ptr()), '\0', static_cast<size_t>(n))) {
        tnx::raise(PyExc_ValueError, "embedded null character");
    }
    return b;
}

// ---- values from the engine ----------------------------------------------

py::object user_char(char c) {
    return own(PyUnicode_FromOrdinal(static_cast<unsigned char>(c)));
}

py::object engine_bytes(const char *s) {
    // A null engine string gives an empty handle, not an error, and user_string_of maps it to "".
    return s ? own(PyBytes_FromString(s)) : py::object();
}

py::object user_string_of(py::handle bytes, py::handle bytestostring) {
    if (!bytes) return own(PyUnicode_FromStringAndSize("", 0));
    return call(bytestostring, bytes);
}

py::object user_string(const char *s, py::handle bytestostring) {
    return user_string_of(engine_bytes(s), bytestostring);
}

double tnx_double(const char *member) {
    // TNX.<member> is read afresh on every call, with no caching.
    py::object value = own(PyObject_GetAttrString(TNX_GLOBAL("TNX").ptr(), member));
    return to_c_double(value);
}

// ---- messages --------------------------------------------------------------

py::object join(std::initializer_list<py::handle> parts) {
    py::object text = own(PyUnicode_FromStringAndSize("", 0));
    // Every part must be a str, because each step concatenates with PyUnicode_Concat.
    for (py::handle part : parts) text = own(PyUnicode_Concat(text.ptr(), part.ptr()));
    return text;
}

void raise_attribute_error(py::handle message) { raise_new(PyExc_AttributeError, {message}); }

void raise_no_attribute(py::handle obj, py::handle attrname) {
    py::object typename_ = own(PyObject_GetAttr(obj.ptr(), TNX_NAME("_typename")));
    // The message reads "'tarnexpy.<_typename>' object has no attribute '<name>'".
    raise_attribute_error(join({py::str("'tarnexpy."), typename_,
                                py::str("' object has no attribute '"), attrname, py::str("'")}));
}

void raise_in_progress(py::handle attrname) {
    raise_attribute_error(join({py::str("Attribute '"), attrname,
                                py::str("' cannot be queried while optimization is in progress")}));
}

void raise_takes(py::handle attrname, const char *kind) {
    raise_attribute_error(join({py::str("Attribute '"), attrname, py::str("' takes "),
                                py::str(kind), py::str(" value")}));
}

void raise_unknown_type(py::handle attrname, py::handle code) {
    py::object code_text = own(PyObject_Str(code.ptr()));
    raise_attribute_error(join({py::str("Attribute '"), attrname,
                                py::str("' has unknown data type "), code_text}));
}

void raise_model_char(py::handle attrname) {
    raise_attribute_error(join({py::str("Character attribute '"), attrname,
                                py::str("' cannot be accessed at model level")}));
}

void raise_engine_failure(py::handle obj) {
    // The message text is whatever _geterrormsg returns for obj.
    py::object message = call(TNX_GLOBAL("_geterrormsg"), obj);
    raise_attribute_error(message);
}

// A cindex of exactly -1 means the element has not yet been added. Any value below -1 means it was
// removed. In either case a TarnexError is raised with code 0 and the message "<_typename> has not
// yet been added to the model" or "<_typename> was removed from the model". Every other cindex
// returns without raising.
void check_element_state(py::handle obj, py::handle cindex) {
    py::object minus_one = own(PyLong_FromLong(-1));
    const char *state = nullptr;
    int eq = PyObject_RichCompareBool(cindex.ptr(), minus_one.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) {
        state = " has not yet been added to the model";
    } else {
        int lt = PyObject_RichCompareBool(cindex.ptr(), minus_one.ptr(), Py_LT);
        if (lt < 0) throw py::error_already_set();
        if (lt) state = " was removed from the model";
    }
    if (!state) return;
    py::object typename_ = own(PyObject_GetAttr(obj.ptr(), TNX_NAME("_typename")));
    py::object zero = own(PyLong_FromLong(0));
    tnx::throw_tarnex_error(zero, join({typename_, py::str(state)}));
}

}  // namespace propaccess
