// Parts of the module tarnexpy._toolbox; module.cpp assembles them.
#ifndef TNX_TOOLBOX_H
#define TNX_TOOLBOX_H

#include <pybind11/pybind11.h>

namespace toolbox {

void register_values(pybind11::module_ &m);   // _isscalar, _isstr, text
void register_shapes(pybind11::module_ &m);   // shape and axis rules
void register_refs(pybind11::module_ &m);     // _all_refs_match
void register_matmul(pybind11::module_ &m);   // the product kernels

// The engine pointer of a model or environment handle of _nucleus; NULL
// with an exception set for anything else.
void *handle_ptr(PyObject *handle) noexcept;

}  // namespace toolbox

#endif  // TNX_TOOLBOX_H
