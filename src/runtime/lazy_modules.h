// NumPy and scipy.sparse, imported on first use instead of at module load,
// so that importing the package never pulls them in.
#ifndef TNX_LAZY_MODULES_H
#define TNX_LAZY_MODULES_H

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tnx {

// The module `numpy`, imported by the first call and kept for the process.
// Borrowed; throws error_already_set when the import fails.
pybind11::handle numpy();

// The module numpy() keeps, or nullptr before its first call: never imports.
PyObject *numpy_if_imported();

// The module `scipy.sparse`, likewise.
pybind11::handle scipy_sparse();

}  // namespace tnx

#endif  // TNX_LAZY_MODULES_H
