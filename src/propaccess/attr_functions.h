// The module functions of tarnexpy._propaccess, in the native-function form:
// one borrowed argument per parameter, a new reference or NULL back.
#ifndef PROPACCESS_ATTR_FUNCTIONS_H
#define PROPACCESS_ATTR_FUNCTIONS_H

#include <Python.h>

namespace propaccess {

PyObject *geterrormsg(PyObject *const *args);       // obj
PyObject *getattrinfo(PyObject *const *args);       // obj, attrname
PyObject *getattr_(PyObject *const *args);          // obj, attrname, is_model
PyObject *gettypedattrlist(PyObject *const *args);  // obj, attrname, attrtype, inputlist
PyObject *setattr_(PyObject *const *args);          // obj, attrname, newval, is_model
PyObject *settypedattrlist(PyObject *const *args);  // obj, attrname, attrtype, indlist, newval
PyObject *prefetchattr(PyObject *const *args);      // obj, attrname, is_model
PyObject *attrlist(PyObject *const *args);          // cmodel, type
PyObject *get_async_attr(PyObject *const *args);    // model, attrname

// Exported in the module's C function table (capi_table.h).
int read_typed_list(PyObject *obj, PyObject *attrname, int datatype, int *indices, Py_ssize_t n,
                    void *out);
int write_typed_list(PyObject *obj, PyObject *attrname, int datatype, int *indices, Py_ssize_t n,
                     const double *values);

}  // namespace propaccess

#endif  // PROPACCESS_ATTR_FUNCTIONS_H
