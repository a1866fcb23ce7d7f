/*
 * Runs module-level import statements for module bodies written in C++. run_import calls the
 * __import__ found in the builtins that builtins_of picks for the module's globals. import_from
 * resolves each requested name on the returned module, falling back to a submodule already in
 * sys.modules. bind stores each result in the globals dictionary at once, so import_names keeps
 * the earlier names bound when a later one fails. sized_type stands apart: it checks that a
 * fetched type's instance size covers the fields a reader expects.
 */
#include "module_imports.h"

#include <pybind11/pybind11.h>

#include "native_function.h"
#include "pyref.h"

namespace py = pybind11;

namespace tnx {
namespace {


// __import__(modname, globals, globals, fromlist, 0): at module level the
// locals are the globals.
py::object run_import(PyObject *globals, const char *modname, PyObject *fromlist) {
    // builtins_of honours a __builtins__ entry of the globals, as a module or a dict, before it
    // falls back to the interpreter's builtins.
    PyObject *builtins = builtins_of(globals);
    if (!builtins) throw py::error_already_set();
    // A missing __import__ with no error from the lookup is reported as ImportError, the error a
    // module-level import statement would meet.
    PyObject *import = PyDict_GetItemWithError(builtins, TNX_NAME("__import__"));
    if (!import) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw py::error_already_set();
    }
    // The dictionary's reference is borrowed; holding one keeps __import__ alive while the call
    // runs code that might rebind it in the builtins.
    py::object keep = py::reinterpret_borrow<py::object>(import);
    py::object name = own(PyUnicode_FromString(modname));
    // Level 0 is an absolute import, as for every module-level import without leading dots.
    py::object level = own(PyLong_FromLong(0));
    return own(PyObject_CallFunctionObjArgs(import, name.ptr(), globals, globals, fromlist,
                                            level.ptr(), nullptr));
}

void bind(PyObject *globals, PyObject *name, const py::object &value) {
    if (PyDict_SetItem(globals, name, value.ptr()) < 0) throw py::error_already_set();
}

// One name of a from-import.
py::object import_from(PyObject *module, PyObject *name) {
    // When the module has the attribute, that attribute is the result.
    if (py::object value = optional_attr(module, name)) return value;
    PyObject *modname = PyObject_GetAttr(module, TNX_NAME("__name__"));
    // A module without a readable __name__ skips the sys.modules fallback; its error is dropped so
    // that the ImportError below replaces it.
    if (!modname) {
        PyErr_Clear();
    } else {
        py::object held = py::reinterpret_steal<py::object>(modname);
        if (PyUnicode_Check(modname)) {
            py::object full = own(PyUnicode_FromFormat("%U.%U", modname, name));
            // PyImport_GetModule only looks in sys.modules and never imports: name 'linalg' of
            // module 'numpy' looks up 'numpy.linalg'. NULL without an error means that module is
            // not loaded.
            PyObject *sub = PyImport_GetModule(full.ptr());
            if (sub) return py::reinterpret_steal<py::object>(sub);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    // Reached when the module has no such attribute and no such submodule is loaded.
    tnx::raise(PyExc_ImportError, "cannot import name %S", name);
}

}  // namespace

void import_module(PyObject *globals, const char *name) {
    py::object module = run_import(globals, name, Py_None);
    // The module is bound under the whole text of `name`, interned as namespace keys are.
    py::object key = own(PyUnicode_InternFromString(name));
    bind(globals, key.ptr(), module);
}

void import_name_as(PyObject *globals, const char *modname, const char *name,
                    const char *alias) {
    py::object key = own(PyUnicode_InternFromString(name));
    // A non-empty fromlist makes __import__ return the named module itself rather than its
    // top-level package.
    py::object keys = own(PyTuple_Pack(1, key.ptr()));
    py::object module = run_import(globals, modname, keys.ptr());
    py::object bound_as = own(PyUnicode_InternFromString(alias));
    bind(globals, bound_as.ptr(), import_from(module.ptr(), key.ptr()));
}

PyTypeObject *sized_type(PyObject *module, const char *modname, const char *name,
                         Py_ssize_t expected) {
    py::object obj = own(PyObject_GetAttrString(module, name));
    if (!PyType_Check(obj.ptr()))
        tnx::raise(PyExc_TypeError, "%.200s.%.200s is not a type object", modname, name);
    auto *type = reinterpret_cast<PyTypeObject *>(obj.ptr());
    const Py_ssize_t basic = type->tp_basicsize;
    Py_ssize_t item = type->tp_itemsize;
    // Item sizes below a pointer's size are rounded up to it: basic 24 with item 4 counts as 24 +
    // 8 = 32. A zero item size adds nothing.
    if (item > 0 && item < static_cast<Py_ssize_t>(sizeof(void *))) item = sizeof(void *);
    const Py_ssize_t actual = basic + item;
    // An object smaller than the reader expects would let field reads run past its end, so this
    // case is an error and not a warning.
    if (expected > actual)
        tnx::raise(PyExc_ValueError,
                   "%.200s.%.200s size changed, may indicate binary incompatibility. "
                   "Expected %zd from C header, got %zd from PyObject",
                   modname, name, expected, actual);
    // Only the basic size is compared here, so a larger item size alone never warns. With expected
    // 40 and basic 48 the call warns and still returns the type.
    if (basic > expected &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                         "%s.%s size changed, may indicate binary incompatibility. "
                         "Expected %zd from C header, got %zd from PyObject",
                         modname, name, expected, basic) < 0)
        throw py::error_already_set();
    // The reference held by obj passes to the caller.
    return reinterpret_cast<PyTypeObject *>(obj.release().ptr());
}

void import_names(PyObject *globals, const char *modname,
                  std::initializer_list<const char *> names) {
    // A tuple, as Python passes it: an __import__ hook cannot change it.
    py::object keys = own(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals the released reference, filling each slot of the new tuple in order.
    for (const char *name : names)
        PyTuple_SET_ITEM(keys.ptr(), i++, own(PyUnicode_InternFromString(name)).release().ptr());
    py::object module = run_import(globals, modname, keys.ptr());
    // The names are read back from the tuple, so each binds under the same interned key that was
    // passed to __import__.
    for (i = 0; i < PyTuple_GET_SIZE(keys.ptr()); ++i) {
        PyObject *key = PyTuple_GET_ITEM(keys.ptr(), i);
        bind(globals, key, import_from(module.ptr(), key));
    }
}

}  // namespace tnx
