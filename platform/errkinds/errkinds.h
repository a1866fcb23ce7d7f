// Pieces of the module tarnexpy._errkinds.
#ifndef TNX_ERRKINDS_H
#define TNX_ERRKINDS_H

#include <pybind11/pybind11.h>

namespace errkinds {

// The exception class TarnexError(errno, message).
pybind11::object make_tarnex_error(const char *module_name);

// Last error text of an engine model / environment as a new str; NULL
// with ValueError for a NULL handle.
PyObject *model_errormsg_string(void *model);
PyObject *env_errormsg_string(void *env);

}  // namespace errkinds

#endif  // TNX_ERRKINDS_H
