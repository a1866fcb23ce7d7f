// Owned references and the small protocol calls every module makes through
// them. A function here either returns an owned handle or throws
// pybind11::error_already_set with the Python exception set, so callers never
// write a release ladder on an error path.
#ifndef TNX_PYREF_H
#define TNX_PYREF_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <span>
#include <vector>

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

// Owned references to objects taken from a list or an array, in one block
// that hands out a span of them: Python code that changes the list or the
// array afterwards (or frees what else held the objects) leaves these alive.
class HeldRefs {
public:
    HeldRefs() = default;
    ~HeldRefs() {
        for (PyObject *o : refs_) Py_XDECREF(o);
    }
    HeldRefs(const HeldRefs &) = delete;
    HeldRefs &operator=(const HeldRefs &) = delete;

    void reserve(size_t n) { refs_.reserve(n); }
    // Takes a reference to each item (a null item stays null). The block
    // grows geometrically: reserve() the total when it is known.
    void append(std::span<PyObject *const> items) {
        for (PyObject *o : items) {
            refs_.push_back(nullptr);  // may throw; nothing is owned yet
            refs_.back() = Py_XNewRef(o);
        }
    }
    std::span<PyObject *const> span() const { return refs_; }
    size_t size() const { return refs_.size(); }

private:
    std::vector<PyObject *> refs_;
};

// Throws the Python exception that a failed C API call left set.
inline void check(int status) {
    if (status < 0) throw py::error_already_set();
}

inline py::object get_attr(py::handle obj, PyObject *name) {
    return own(PyObject_GetAttr(obj.ptr(), name));
}

// The outcome of an attribute lookup (a new reference, or null with the
// error set) as the lookup's value, or an empty handle when the error is an
// AttributeError; any other error propagates.
inline py::object attr_or_empty(PyObject *value) {
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// obj.name, or an empty handle when obj has no such attribute: Python's
// hasattr() and getattr() with a default, which let other errors through.
// (The C API's "has attribute" calls drop them, and from 3.13 on report
// them as unraisable.)
inline py::object optional_attr(py::handle obj, PyObject *name) {
    return attr_or_empty(PyObject_GetAttr(obj.ptr(), name));
}
inline py::object optional_attr(py::handle obj, const char *name) {
    return attr_or_empty(PyObject_GetAttrString(obj.ptr(), name));
}

inline void set_attr(py::handle obj, PyObject *name, py::handle value) {
    check(PyObject_SetAttr(obj.ptr(), name, value.ptr()));
}

inline bool is_instance(py::handle obj, py::handle cls) {
    const int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    check(result);
    return result == 1;
}

// len(obj).
inline Py_ssize_t length(py::handle obj) {
    const Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// seq[i], negative positions counting from the end.
inline py::object item_at(py::handle seq, Py_ssize_t i) {
    return own(PySequence_GetItem(seq.ptr(), i));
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

// Python's binary operators as an expression evaluates them: the reflected
// method of the right operand, the in-place method's fallback to the plain
// one and the TypeError of two operands that both decline included.
inline py::object op_add(py::handle a, py::handle b) {
    return own(PyNumber_Add(a.ptr(), b.ptr()));
}
inline py::object op_sub(py::handle a, py::handle b) {
    return own(PyNumber_Subtract(a.ptr(), b.ptr()));
}
inline py::object op_mul(py::handle a, py::handle b) {
    return own(PyNumber_Multiply(a.ptr(), b.ptr()));
}
inline py::object op_truediv(py::handle a, py::handle b) {
    return own(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
inline py::object op_pow(py::handle a, py::handle b) {
    return own(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}
// a += b and a *= b: the object the statement binds the name to.
inline py::object op_iadd(py::handle a, py::handle b) {
    return own(PyNumber_InPlaceAdd(a.ptr(), b.ptr()));
}
inline py::object op_imul(py::handle a, py::handle b) {
    return own(PyNumber_InPlaceMultiply(a.ptr(), b.ptr()));
}

// The double that float arithmetic reads from a coefficient: a float, or a
// float subclass, by its value; anything else through __float__ or
// __index__. A scalar operand converts with float_value.
inline double to_double(py::handle obj) {
    const double value = PyFloat_AsDouble(obj.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// float(obj) as Python computes it for a number: the object itself when it
// is exactly a float; a float subclass, too, through its __float__.
inline py::object as_float(py::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return hold(obj.ptr());
    return own(PyNumber_Float(obj.ptr()));
}

// The double of float(obj): the one number a scalar operand scales or
// shifts an expression by, whichever operator and form takes it.
inline double float_value(py::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    return PyFloat_AS_DOUBLE(as_float(obj).ptr());
}

// NotImplemented, as an owned result.
inline py::object not_implemented() {
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

// `a, b = obj` as Python unpacks: exactly N items of an iterable, with
// Python's own errors for anything else.
template <size_t N>
std::array<py::object, N> unpack(py::handle obj) {
    PyObject *iter = PyObject_GetIter(obj.ptr());
    if (!iter) {
        // Python words it so only for objects that offer no iteration at all.
        const bool iterable = Py_TYPE(obj.ptr())->tp_iter || PySequence_Check(obj.ptr());
        if (iterable || !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object it = own(iter);
    std::array<py::object, N> items;
    for (size_t k = 0; k < N; ++k) {
        PyObject *item = PyIter_Next(iter);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)",
                         N, k);
            throw py::error_already_set();
        }
        items[k] = own(item);
    }
    if (PyObject *extra = PyIter_Next(iter)) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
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

// The cyclic collector paused for a copy-only section: one that allocates
// objects and copies references, and runs no Python code of the user's (no
// conversion through __float__, no method call, no fallback to a Python
// operator, no release of what the user may hold, whose finalizer would
// run). The function whose section depends on the pause takes it itself,
// around that section only; pauses nest.
//
// Up to 3.11 a tracked allocation past the threshold starts a collection on
// the spot. Paused, a bulk build that makes a few tracked objects per
// element is spared the collections that would walk every live object again
// and again (nothing it makes forms a cycle), and a length read before an
// allocation still holds after it: a collection may run any finalizer,
// which may change a list.
//
// From 3.12 on an allocation only schedules a collection, which runs at the
// interpreter's next check of pending work: between bytecodes, or in
// PyErr_CheckSignals. A copy-only section meets neither, so no collection
// starts inside it with or without a pause, and the scheduled one runs once
// after it either way: there the pause is nothing.
//
// At the end the collector is enabled again only if it was enabled at the
// start: one the user disabled stays so. Nothing inside can change that
// state, as no user code runs there.
#if PY_VERSION_HEX < 0x030C0000
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

private:
    bool was_enabled_;
};
#else
class GcPause {
public:
    GcPause() {}  // user-provided: a pause declared and never named is no unused variable
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;
};
#endif

// Member bodies take the native call's arguments and return an owned
// result; native<> hands the new reference to the native-function core.
using MemberBody = py::object (*)(PyObject *const *args);

template <MemberBody Body>
PyObject *native(PyObject *const *args) {
    return Body(args).release().ptr();
}

}  // namespace tnx

#endif  // TNX_PYREF_H
