// What the source files of the class MVar share: access to a handle's
// fields, the element-index walk, and the members defined outside mvar.cpp.
#ifndef ARRAYEXPR_MVAR_INTERNAL_H
#define ARRAYEXPR_MVAR_INTERNAL_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "array_views.h"
#include "lazy_modules.h"
#include "native_function.h"
#include "pyref.h"

namespace arrayexpr::mvar {

namespace py = pybind11;

using tnx::get_attr;
using tnx::is_instance;
using tnx::native;
using tnx::own;

// The handle's element array, read as an ordinary attribute.
inline py::object vararr_of(py::handle self) { return get_attr(self, TNX_NAME("_vararr")); }

// A new handle over `arr`, made by the module-level class MVar as it is bound now.
inline py::object new_mvar(py::handle arr) { return TNX_GLOBAL("MVar")(arr); }

// The element index (_colno) of every cell of an object array, in C order.
// Each value must be an int that fits int32; pending (-1) and removed (<= -2)
// markers are passed through.
std::vector<std::int32_t> element_indices(py::handle vararr);

// The element indices of the handle's cells as a list of ints, in C order:
// the index list of the batched attribute calls.
py::object index_list(py::handle self);

// Members defined in mvar_attrs.cpp.
py::object getattr_member(PyObject *const *args);
py::object setattr_member(PyObject *const *args);
py::object dir_member(PyObject *const *args);
py::object get_attr_member(PyObject *const *args);
py::object set_attr_member(PyObject *const *args);
py::object prefetch_attr_member(PyObject *const *args);

}  // namespace arrayexpr::mvar

#endif  // ARRAYEXPR_MVAR_INTERNAL_H
