// NumPy's own scalar and array types, told apart by their exact type.
#ifndef TNX_NUMPY_SCALARS_H
#define TNX_NUMPY_SCALARS_H

#include <Python.h>

namespace tnx {

// Whether obj's type is exactly one of NumPy's bool, integer or real
// floating scalar types (no subclass): float(obj) then runs NumPy's own
// conversion and no code of the caller's, as for an exact int or float.
// False before this module has imported NumPy (such a scalar then takes
// whatever path a subclass takes). Throws error_already_set.
bool is_numpy_real_scalar(PyObject *obj);

// Whether obj's type is exactly numpy.ndarray (no subclass): its shape and
// dtype are then read from its data by NumPy's own getters. False before
// this module has imported NumPy. Throws error_already_set.
bool is_exact_ndarray(PyObject *obj);

}  // namespace tnx

#endif  // TNX_NUMPY_SCALARS_H
