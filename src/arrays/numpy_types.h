// NumPy's own types: its scalar and array types, told apart by their exact
// type, and its masked array class, found in a type's MRO.
#ifndef TNX_NUMPY_TYPES_H
#define TNX_NUMPY_TYPES_H

#include <Python.h>
#include <pybind11/pybind11.h>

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

// Whether numpy.ma.MaskedArray is in the MRO of obj's type (a subclass
// counts; no instance test runs code). False while numpy.ma is not
// imported, as no masked array exists then: this never imports it.
// Throws error_already_set.
bool is_masked_array(PyObject *obj);

// numpy.ma.getmaskarray(masked): the mask of a masked array as a boolean
// array of its own, also where the array holds no mask. Call it only for
// an object that is_masked_array accepted.
pybind11::object full_mask(pybind11::handle masked);

}  // namespace tnx

#endif  // TNX_NUMPY_TYPES_H
