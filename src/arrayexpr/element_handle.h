// Element handles: the array classes over a model's elements (MVar over Var,
// MConstr over Constr, MQConstr over QConstr, MGenConstr over GenConstr).
//
// They share one implementation of everything that is not their own: list
// conversion, indexing, the NumPy vocabulary (shape, ndim, size, item,
// tolist), the element indices, and the batched attribute members that read
// and write an optimizer attribute of all elements through _propaccess. A
// class differs from the others only by its Traits record; its member table
// names the shared bodies bound to its traits:
//
//   {MemberKind::Method, {"__getitem__", "self, obj", bound<getitem, kMVar>, nullptr}}
#ifndef ARRAYEXPR_ELEMENT_HANDLE_H
#define ARRAYEXPR_ELEMENT_HANDLE_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "runtime/native_function.h"
#include "runtime/pyref.h"

namespace arrayexpr::handle {

namespace py = pybind11;

struct Traits {
    const char *class_name;     // module global that indexing returns; also _typename
    const char *array_field;    // instance field of the element array
    const char *array_what;     // the element array as errors name it
    const char *element_class;  // module global of the element class
    const char *index_attr;     // element's index in the model
    long owner_kind;            // _typeenum; the owner kind the attribute members accept
    const char *fromlist_head;  // "MVar.fromlist expects a list of Vars, '"
    // Starts of the AttributeError texts of getAttr and setAttr for an
    // attribute of another owner kind ("'tarnexpy.Var' object has no attribute '").
    const char *get_kind_prefix;
    const char *set_kind_prefix;
    // Element class named by the element-state errors of the attribute
    // members; nullptr: indices of pending and removed elements are passed on.
    const char *state_checked;
    // Engine attribute that counts the model's elements of this kind, read
    // by the constraint handles' text form, and the method that reads it;
    // nullptr: no count.
    const char *count_attr;
    const char *count_member;
};

// The traits of each class, defined with the class.
extern const Traits kMVar;
extern const Traits kMConstr;
extern const Traits kMQConstr;
extern const Traits kMGenConstr;

using Body = py::object (*)(const Traits &, PyObject *const *args);

// A shared body bound to one class's traits, as a native member.
template <Body B, const Traits &T>
PyObject *bound(PyObject *const *args) {
    return B(T, args).release().ptr();
}

// ---- helpers for the classes' own members -------------------------------------

// The handle's element array, read as an ordinary attribute.
py::object elements_of(const Traits &t, py::handle self);
// A new handle over `arr`, made by the module-level class as bound now.
py::object new_handle(const Traits &t, py::handle arr);
// A new one-dimensional object array holding the items of a tuple.
py::object object_array_of(py::handle tuple);
// The element index of every cell of an element array, in C order; each
// must be an int that fits int32 (-1 pending and <= -2 removed pass
// through). An array of objects is read through its buffer, one of another
// dtype through its flat iterator.
std::vector<std::int32_t> element_indices(const Traits &t, py::handle elements);
// A new int32 array laid out like `elements`, holding `indices` in C order.
py::object index_array(py::handle elements, const std::vector<std::int32_t> &indices);
// The `_cmodel` of the first cell in C order, None for an empty array.
py::object first_model(py::handle elements);

// What the handle's own _idxarr() gives, in C order: read natively when its
// class keeps the shared _idxarr, else by calling the one it overrides it
// with (each entry an int that fits int32).
std::vector<std::int32_t> handle_indices(const Traits &t, py::handle self);
// Whether the handle's class finds the member `name` where the module's
// class of the handle does, and its instance dictionary holds no entry of
// that name, so that the native body of the member stands for it.
bool keeps_member(const Traits &t, py::handle self, const char *name);

// ---- shared member bodies ------------------------------------------------------

// fromlist(list): a handle over the list's elements, made by the
// module-level class (fromlist_static) or by the class the method is called
// on (fromlist_classmethod, whose args[0] is that class).
py::object fromlist_static(const Traits &t, PyObject *const *args);
py::object fromlist_classmethod(const Traits &t, PyObject *const *args);

py::object getitem(const Traits &t, PyObject *const *args);
py::object item(const Traits &t, PyObject *const *args);
py::object tolist(const Traits &t, PyObject *const *args);
// The element array's shape, held against its data (tnx::data_shape): the
// one read of it that the readers who lay out work by it go through.
py::object shape(const Traits &t, PyObject *const *args);
py::object ndim(const Traits &t, PyObject *const *args);
py::object size(const Traits &t, PyObject *const *args);
py::object type_name(const Traits &t, PyObject *const *args);
py::object type_enum(const Traits &t, PyObject *const *args);
py::object idxarr(const Traits &t, PyObject *const *args);

// The constraint handles' own members (constraints/members.cpp): the
// constructor, the text form and the element count.
py::object constr_init(const Traits &t, PyObject *const *args);
py::object constr_repr(const Traits &t, PyObject *const *args);
py::object constr_count(const Traits &t, PyObject *const *args);

// Attribute routing and the batched attribute members (element_attrs.cpp).
py::object getattr_hook(const Traits &t, PyObject *const *args);
py::object setattr_hook(const Traits &t, PyObject *const *args);
py::object dir(const Traits &t, PyObject *const *args);
py::object get_attr(const Traits &t, PyObject *const *args);
py::object set_attr(const Traits &t, PyObject *const *args);
py::object prefetch_attr(const Traits &t, PyObject *const *args);

}  // namespace arrayexpr::handle

#endif  // ARRAYEXPR_ELEMENT_HANDLE_H
