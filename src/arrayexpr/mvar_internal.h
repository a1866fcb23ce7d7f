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

namespace arrayexpr::mvar {

namespace py = pybind11;

// Takes ownership of a new reference; a null one means a Python error.
inline py::object own(PyObject *obj) {
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

inline py::object get_attr(py::handle obj, PyObject *interned_name) {
    return own(PyObject_GetAttr(obj.ptr(), interned_name));
}

inline bool is_instance(py::handle obj, py::handle cls) {
    int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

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

// Member bodies take the native call's arguments and return an owned
// result; native<> hands the new reference to the native-function core.
using MemberBody = py::object (*)(PyObject *const *args);

template <MemberBody Body>
PyObject *native(PyObject *const *args) {
    return Body(args).release().ptr();
}

// Members defined in mvar_attrs.cpp.
py::object getattr_member(PyObject *const *args);
py::object setattr_member(PyObject *const *args);
py::object dir_member(PyObject *const *args);
py::object get_attr_member(PyObject *const *args);
py::object set_attr_member(PyObject *const *args);
py::object prefetch_attr_member(PyObject *const *args);

}  // namespace arrayexpr::mvar

#endif  // ARRAYEXPR_MVAR_INTERNAL_H
