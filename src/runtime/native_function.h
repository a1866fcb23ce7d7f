// Native functions that look and behave like Python functions.
//
// Every function and method of the modules is one of these: it has
// __name__, __qualname__, __module__, __doc__, __defaults__, __kwdefaults__,
// __globals__ (the module namespace) and a __text_signature__ (so
// inspect.signature and help() show its parameters), binds as a method when
// stored in a class, and takes its parameters by position or keyword as its
// parameter text says.
#ifndef TNX_NATIVE_FUNCTION_H
#define TNX_NATIVE_FUNCTION_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include "cxx_errors.h"

namespace tnx {

// The implementation receives one borrowed reference per parameter, in the
// order of the parameter text, with defaults filled in; a `*name` parameter
// receives a tuple, a `**name` parameter (the last) a new dictionary of the
// keywords no other parameter takes. A closure's function receives its
// closure after the parameters. It returns a new reference, or NULL with an exception
// set; it may also throw pybind11 exceptions or std::bad_alloc, which are
// turned into Python exceptions at the boundary.
using NativeImpl = PyObject *(*)(PyObject *const *args);

struct FuncDef {
    const char *name;
    // Parameters as Python writes them: "self, offset=0, axis1=0, axis2=1",
    // "self, *shape, order='C'", "self, *indexes, **kwargs". Defaults may be
    // None, True, False, ints, floats and quoted strings.
    const char *params;
    NativeImpl impl;
    const char *doc;  // nullptr: no docstring
};

// A new function object; its qualified name is "class_name.name", or the
// bare name when class_name is null. Returns NULL with an exception set on
// failure (a malformed parameter text is a SystemError).
PyObject *make_function(const FuncDef &def, const char *module_name,
                        const char *class_name);

// A new function that carries `closure` (kept by the function, may be NULL)
// and hands it to its implementation as args[<number of parameters>]: the
// functions that a call makes and returns. Its qualified name is
// "scope.name" ("outer.<locals>.<lambda>"), or the bare name when scope is
// null.
PyObject *make_closure(const FuncDef &def, const char *module_name, const char *scope,
                       PyObject *closure);

// The implementation behind a function that make_function made, or nullptr
// for any other object: how a caller knows a callable to be one of its own.
NativeImpl native_impl_of(PyObject *obj);

// The namespace that call-time look-ups read: set by the module's exec slot
// (a reference is kept), cleared with nullptr when a load fails.
void set_module_namespace(PyObject *dict);
PyObject *module_namespace();  // borrowed; NULL before the module is loaded

// The builtins dictionary that code running in `globals` sees: its
// __builtins__ (a module or a dictionary), else the interpreter's. Borrowed;
// NULL with an exception set on failure.
PyObject *builtins_of(PyObject *globals);

// The value a module-level name has now: the module namespace, then the
// builtins named by its __builtins__. New reference, or NULL with NameError.
PyObject *lookup_global(PyObject *interned_name);
// The same, as an owned handle; throws error_already_set.
pybind11::object global_object(PyObject *interned_name);

// A new interned string, kept for the process; throws error_already_set.
PyObject *intern_name(const char *literal);

// The interned string of a text that lives for the process (a literal or a
// constant table entry), made on first use and kept; borrowed. For names
// that come from tables rather than from one call site.
PyObject *interned(const char *text);

// An interned string created once per call site (a failed creation throws,
// and the next run of the site tries again).
#define TNX_NAME(literal)                                              \
    ([]() -> PyObject * {                                              \
        static PyObject *interned = ::tnx::intern_name(literal);       \
        return interned;                                               \
    }())

// The current value of a module-level name, looked up when this runs.
#define TNX_GLOBAL(literal) ::tnx::global_object(TNX_NAME(literal))

// Runs `body` (returning PyObject*) and turns C++ exceptions into Python
// exceptions; a NULL result without an exception becomes a SystemError.
template <typename F>
PyObject *guarded(F &&body) noexcept {
    try {
        PyObject *result = body();
        if (!result && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "native call failed without an exception");
        return result;
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

}  // namespace tnx

#endif  // TNX_NATIVE_FUNCTION_H
