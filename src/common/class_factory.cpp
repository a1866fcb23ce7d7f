/*
 * Builds a Python class at run time from a ClassDef, as a class statement would. It picks the most
 * derived metaclass of the bases, prepares a namespace, and fills it with __module__,
 * __qualname__, the doc, the given attributes, and each member function wrapped by its kind. Then
 * it calls the metaclass. Failures are thrown as error_already_set inside the callable given to
 * guarded.
 */
#include "class_factory.h"

namespace py = pybind11;

namespace tnx {
namespace {

// The most derived metaclass of the bases, as a class statement picks it.
PyObject *calculate_metaclass(PyObject *bases) {
    // Starts from type, so empty bases give type. For metaclasses type and M(type), M wins, and
    // two unrelated metaclasses raise.
    PyTypeObject *winner = &PyType_Type;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject *mt = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, mt)) continue;
        if (PyType_IsSubtype(mt, winner)) {
            winner = mt;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return nullptr;
    }
    // A new reference, which make_class takes over with reinterpret_steal.
    return Py_NewRef(reinterpret_cast<PyObject *>(winner));
}

PyObject *wrap_member(MemberKind kind, PyObject *func) {
    switch (kind) {
        case MemberKind::Method:
            return Py_NewRef(func);
        case MemberKind::Property:
            // property(func) makes func the getter only.
            return PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyProperty_Type), func);
        case MemberKind::StaticMethod:
            return PyStaticMethod_New(func);
        case MemberKind::ClassMethod:
            return PyClassMethod_New(func);
    }
    // Reached only for a value outside the enum.
    PyErr_SetString(PyExc_SystemError, "unknown member kind");
    return nullptr;
}

}  // namespace

PyObject *make_class(const char *module_name, const ClassDef &def, PyObject *bases) {
    return guarded([&]() -> PyObject * {
        py::object meta = py::reinterpret_steal<py::object>(calculate_metaclass(bases));
        if (!meta) throw py::error_already_set();
        py::str name(def.name);
        py::object ns;
        // With no bases the metaclass is type, and a plain dict is used without calling
        // __prepare__.
        if (PyTuple_GET_SIZE(bases) == 0) {
            ns = py::dict();
        } else {
            ns = meta.attr("__prepare__")(name, py::reinterpret_borrow<py::tuple>(bases));
        }
        // Attributes are written after these names, so a ClassAttr with the same name replaces
        // them.
        ns[py::str("__module__")] = py::str(module_name);
        ns[py::str("__qualname__")] = name;
        if (def.doc) ns[py::str("__doc__")] = py::str(def.doc);
        for (const ClassAttr &attr : def.attrs)
            ns[py::str(attr.name)] = py::reinterpret_borrow<py::object>(attr.value);
        for (const MemberList &list : def.members) {
            for (const MemberDef &m : list) {
                py::object func = py::reinterpret_steal<py::object>(
                    make_function(m.func, module_name, def.name));
                if (!func) throw py::error_already_set();
                py::object member =
                    py::reinterpret_steal<py::object>(wrap_member(m.kind, func.ptr()));
                if (!member) throw py::error_already_set();
                py::str key(m.func.name);
                // A member whose name is already in the namespace, whether an attribute, __doc__
                // or an earlier member, raises SystemError instead of replacing it.
                if (PySequence_Contains(ns.ptr(), key.ptr()) == 1) {
                    PyErr_Format(PyExc_SystemError, "member %s.%s defined twice", def.name,
                                 m.func.name);
                    throw py::error_already_set();
                }
                ns[key] = member;
            }
        }
        // release hands the new class's reference to the caller.
        return meta(name, py::reinterpret_borrow<py::tuple>(bases), ns).release().ptr();
    });
}

}  // namespace tnx
