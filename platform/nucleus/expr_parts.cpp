// The list fields and term access that LinExpr and QuadExpr share.
#include "expr_parts.h"

namespace nucleus {

namespace {

// The closure is the address of a ListField, as list_getset stores it, so this cast only undoes
// that conversion.
const ListField &list_field(void *closure) { return *static_cast<const ListField *>(closure); }

}  // namespace

void refuse_delete(const char *owner, const char *field) {
    throw py::type_error(std::string("cannot delete ") + owner + "." + field);
}

PyObject *live_list(PyObject *self, const ListField &field) {
    PyObject *&list = field.in(self);
    // A NULL or None field is replaced in place by a new empty list, so appenders and the getter
    // see the same list object on later calls.
    if (!list || list == Py_None) replace_field(list, steal(PyList_New(0)));
    if (!PyList_Check(list))
        throw py::type_error(std::string(field.owner) + "." + field.name + " must be a list");
    return list;
}

void extend_list(PyObject *list, PyObject *items) {
    // Holds a reference to the target list for the whole slice assignment.
    py::object hold = borrow(list);
    Py_ssize_t end = PyList_GET_SIZE(list);
    // Assigning to the empty slice [end:end] appends every item of items in order, leaving the
    // existing items untouched.
    if (PyList_SetSlice(list, end, end, items) < 0) throw py::error_already_set();
}

py::object term_item(PyObject *list, PyObject *arg, const std::string &method) {
    // The reference is taken before the index is converted, because __index__ runs Python code
    // that could replace the field and free the list.
    py::object held = borrow(list ? list : Py_None);
    if (!PyIndex_Check(arg)) throw py::type_error(method + ": index must be an int");
    // An int too large for Py_ssize_t raises IndexError here rather than OverflowError.
    Py_ssize_t i = PyNumber_AsSsize_t(arg, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    // A NULL or non-list field counts as empty, so every index is out of range. Negative indexes
    // are refused too: -1 on three terms raises IndexError instead of giving the last term.
    Py_ssize_t n = PyList_Check(held.ptr()) ? PyList_GET_SIZE(held.ptr()) : 0;
    if (i < 0 || i >= n) throw py::index_error(method + ": index out of range");
    return borrow(PyList_GET_ITEM(held.ptr(), i));
}

PyObject *get_list_field(PyObject *self, void *closure) {
    return guard([&] { return Py_NewRef(live_list(self, list_field(closure))); });
}

int set_list_field(PyObject *self, PyObject *value, void *closure) {
    return guard_int([&] {
        const ListField &field = list_field(closure);
        // value is NULL when Python deletes the attribute, which is always refused.
        if (!value) refuse_delete(field.owner, field.name);
        if (value != Py_None && !PyList_Check(value))
            throw py::type_error(std::string(field.owner) + "." + field.name +
                                 " must be a list or None, not '" + Py_TYPE(value)->tp_name + "'");
        // None stores a fresh empty list, while a list value is stored as that same object.
        replace_field(field.in(self), value == Py_None ? steal(PyList_New(0)) : borrow(value));
        return 0;
    });
}

}  // namespace nucleus
