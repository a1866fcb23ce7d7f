// Native functions that one extension module offers to another.
//
// A module publishes them in a dictionary attribute, TNX_CAPI_TABLE, that
// maps each function name to a capsule. The capsule's name is the function's
// C signature text, so a consumer that expects another signature refuses to
// bind it instead of calling through a wrong prototype.
#ifndef TNX_CAPI_TABLE_H
#define TNX_CAPI_TABLE_H

#include <Python.h>

#define TNX_CAPI_TABLE "__capi__"

// Signature texts of the functions the modules exchange.
#define TNX_SIG_PTR "void *(PyObject *)"
#define TNX_SIG_ERRMSG "PyObject *(void *)"

#define TNX_SIG_TYPED_READ "int (PyObject *, PyObject *, int, int *, Py_ssize_t, void *)"
#define TNX_SIG_TYPED_WRITE "int (PyObject *, PyObject *, int, int *, Py_ssize_t, const double *)"

typedef void *(*tnx_ptr_fn)(PyObject *);
typedef PyObject *(*tnx_errmsg_fn)(void *);
// Batched attribute calls of _propaccess over native buffers, for int (1) and
// double (2) attributes, with the value rules and errors of its list
// functions: reads fill `n` ints or doubles at `out`; writes take one double
// per index (an int attribute takes whole numbers only). 0, or -1 with an
// exception set.
typedef int (*tnx_typed_read_fn)(PyObject *obj, PyObject *attrname, int datatype, int *indices,
                                 Py_ssize_t n, void *out);
typedef int (*tnx_typed_write_fn)(PyObject *obj, PyObject *attrname, int datatype, int *indices,
                                  Py_ssize_t n, const double *values);

// Adds `fn` under `name` to the table of `module`, creating the table on
// first use. `signature` must outlive the process (a string literal).
// Returns 0, or -1 with an exception set.
static inline int tnx_capi_export(PyObject *module, const char *name,
                                  void *fn, const char *signature) {
    PyObject *table = PyObject_GetAttrString(module, TNX_CAPI_TABLE);
    if (!table) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        table = PyDict_New();
        if (!table) return -1;
        if (PyObject_SetAttrString(module, TNX_CAPI_TABLE, table) < 0) {
            Py_DECREF(table);
            return -1;
        }
    }
    PyObject *capsule = PyCapsule_New(fn, signature, nullptr);
    int rc = capsule ? PyDict_SetItemString(table, name, capsule) : -1;
    Py_XDECREF(capsule);
    Py_DECREF(table);
    return rc;
}

// Looks `name` up in the table of `module` and checks its signature text.
// Returns the function pointer, or NULL with an exception set:
// AttributeError when the table is missing, ImportError when the entry is,
// TypeError when the entry is not a capsule named `signature`.
static inline void *tnx_capi_import(PyObject *module, const char *name,
                                    const char *signature) {
    const char *modname = PyModule_GetName(module);
    if (!modname) return nullptr;
    PyObject *table = PyObject_GetAttrString(module, TNX_CAPI_TABLE);
    if (!table) return nullptr;
    PyObject *capsule = PyMapping_GetItemString(table, name);
    Py_DECREF(table);
    if (!capsule) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError,
                     "%.200s does not export expected C function %.200s",
                     modname, name);
        return nullptr;
    }
    const char *got = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule)
                                                    : nullptr;
    if (!got || strcmp(got, signature) != 0) {
        PyErr_Format(PyExc_TypeError,
                     "C function %.200s.%.200s has wrong signature "
                     "(expected %.500s, got %.500s)",
                     modname, name, signature, got ? got : "");
        Py_DECREF(capsule);
        return nullptr;
    }
    void *fn = PyCapsule_GetPointer(capsule, got);
    Py_DECREF(capsule);
    return fn;
}

// Imports the module `modname` and binds one of its functions.
static inline void *tnx_capi_import_from(const char *modname, const char *name,
                                         const char *signature) {
    PyObject *module = PyImport_ImportModule(modname);
    if (!module) return nullptr;
    void *fn = tnx_capi_import(module, name, signature);
    Py_DECREF(module);
    return fn;
}

#endif  // TNX_CAPI_TABLE_H
