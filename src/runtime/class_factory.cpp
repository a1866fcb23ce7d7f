#include "class_factory.h"

#include "pyref.h"

namespace py = pybind11;

namespace tnx {
namespace {

// The most derived metaclass of the bases, as a class statement picks it.
PyObject *calculate_metaclass(PyObject *bases) {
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
    return Py_NewRef(reinterpret_cast<PyObject *>(winner));
}

// The bases after their __mro_entries__, as a class statement resolves them:
// a base that is not a class but has __mro_entries__ is replaced by the
// classes that call returns. `changed` tells whether any base was replaced.
py::tuple resolve_bases(PyObject *bases, bool &changed) {
    changed = false;
    py::list resolved;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        py::handle base = PyTuple_GET_ITEM(bases, i);
        py::object fn = PyType_Check(base.ptr())
                            ? py::object()
                            : optional_attr(base, TNX_NAME("__mro_entries__"));
        if (!fn) {
            resolved.append(base);
            continue;
        }
        py::object entries = fn(py::reinterpret_borrow<py::tuple>(bases));
        if (!PyTuple_Check(entries.ptr()))
            throw py::type_error("__mro_entries__ must return a tuple");
        for (py::handle entry : entries) resolved.append(entry);
        changed = true;
    }
    return py::tuple(resolved);
}

PyObject *wrap_member(MemberKind kind, PyObject *func) {
    switch (kind) {
        case MemberKind::Method:
            return Py_NewRef(func);
        case MemberKind::Property:
            return PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyProperty_Type), func);
        case MemberKind::StaticMethod:
            return PyStaticMethod_New(func);
        case MemberKind::ClassMethod:
            return PyClassMethod_New(func);
    }
    PyErr_SetString(PyExc_SystemError, "unknown member kind");
    return nullptr;
}

}  // namespace

PyObject *make_class(const char *module_name, const ClassDef &def, PyObject *bases) {
    return guarded([&]() -> PyObject * {
        if (!PyTuple_Check(bases)) throw py::type_error("class bases must be a tuple");
        py::tuple orig_bases = py::reinterpret_borrow<py::tuple>(bases);
        bool changed = false;
        py::tuple resolved = resolve_bases(bases, changed);
        py::object meta = py::reinterpret_steal<py::object>(calculate_metaclass(resolved.ptr()));
        if (!meta) throw py::error_already_set();
        py::str name(def.name);
        py::object ns;
        if (resolved.empty()) {
            ns = py::dict();
        } else {
            ns = meta.attr("__prepare__")(name, resolved);
            if (!PyMapping_Check(ns.ptr())) {
                PyErr_Format(PyExc_TypeError,
                             "%.200s.__prepare__() must return a mapping, not %.200s",
                             reinterpret_cast<PyTypeObject *>(meta.ptr())->tp_name,
                             Py_TYPE(ns.ptr())->tp_name);
                throw py::error_already_set();
            }
        }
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
                const int present = PySequence_Contains(ns.ptr(), key.ptr());
                if (present < 0) throw py::error_already_set();
                if (present) {
                    PyErr_Format(PyExc_SystemError, "member %s.%s defined twice", def.name,
                                 m.func.name);
                    throw py::error_already_set();
                }
                ns[key] = member;
            }
        }
        if (changed) ns[py::str("__orig_bases__")] = orig_bases;
        return meta(name, resolved, ns).release().ptr();
    });
}

namespace {

// The dictionary of a type, held.
py::object type_dict(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    // Built-in static types keep their dictionary per interpreter from 3.12
    // on, no longer in tp_dict.
    return py::reinterpret_steal<py::object>(PyType_GetDict(type));
#else
    return hold(type->tp_dict);
#endif
}

// obj's own dictionary, held, or an empty handle while it has none.
py::object instance_dict(PyObject *obj) {
    const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (offset == 0) return py::object();
    if (offset > 0)
        return hold(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset));
    // A dictionary the interpreter manages (3.11 on), or one placed after
    // items of varying size: the generic getter is the public reader, and it
    // makes the dictionary.
    return own(PyObject_GenericGetDict(obj, nullptr));
}

// Whether dict holds key; key is held, since the lookup may run the __eq__
// of a colliding key that empties the dictionary key came from.
bool holds(py::handle dict, PyObject *key) {
    py::object held = hold(key);
    const int found = PyDict_Contains(dict.ptr(), held.ptr());
    check(found);
    return found == 1;
}

}  // namespace

py::object type_lookup(PyTypeObject *type, PyObject *name) {
    // A lookup can run the __eq__ of a colliding key, which may assign
    // __bases__ and so replace tp_mro: the tuple held keeps each base (and
    // so its dictionary) alive for the whole walk.
    py::object mro = hold(type->tp_mro);
    if (!mro || !PyTuple_Check(mro.ptr())) return py::object();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro.ptr(), i);
        if (!PyType_Check(base)) continue;
        py::object dict = type_dict(reinterpret_cast<PyTypeObject *>(base));
        if (!dict) continue;
        if (PyObject *found = PyDict_GetItemWithError(dict.ptr(), name)) return hold(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::object();
}

bool instance_shadows_member(PyObject *obj, PyObject *name) {
    py::object dict = instance_dict(obj);
    if (!dict) return false;
    if (name) return holds(dict, name);
    py::object members = type_dict(Py_TYPE(obj));
    if (!members) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || holds(members, key)) return true;
    return false;
}

}  // namespace tnx
