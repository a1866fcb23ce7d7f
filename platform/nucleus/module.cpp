// tarnexpy._nucleus: the scalar modelling objects (Var, LinExpr, QuadExpr,
// expression trees, constraints) and the native helpers of the model class.
// This file only assembles the module.
#include "runtime/main_interpreter.h"
#include "nucleus.h"

namespace nucleus {

namespace {

// Names re-exported from sibling modules, fetched on first use so that
// loading this module imports nothing else.
struct Reexport {
    const char *name;
    const char *module;
};

constexpr Reexport kReexports[] = {
    {"TarnexError", "tarnexpy._errkinds"},
    {"_isscalar", "tarnexpy._toolbox"},
};

PyObject *module_getattr(PyObject *module, PyObject *name) {
    return guard([&] {
        for (const auto &r : kReexports) {
            if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, r.name) != 0)
                continue;
            py::object source = steal(PyImport_ImportModule(r.module));
            py::object value = steal(PyObject_GetAttr(source.ptr(), name));
            if (PyObject_SetAttr(module, name, value.ptr()) < 0) throw py::error_already_set();
            return value.release().ptr();
        }
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModuleName, name);
        return static_cast<PyObject *>(nullptr);
    });
}

PyMethodDef module_methods[] = {
    {"__getattr__", module_getattr, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

py::object make_tupledict() {
    py::dict ns;
    ns["__module__"] = "tarnexpy";
    ns["__doc__"] = "tupledict(pairs)\n\nA dict built from one iterable of (key, value) pairs.";
    ns["__slots__"] = py::tuple();
    py::object type = borrow(reinterpret_cast<PyObject *>(&PyType_Type));
    return type("tupledict", py::make_tuple(borrow(reinterpret_cast<PyObject *>(&PyDict_Type))),
                ns);
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_nucleus",
    "Scalar modelling objects of tarnexpy and the helpers of its model class.",
    // Not -1: another interpreter would then receive a copy of this one's
    // namespace without running PyInit__nucleus, which refuses it.
    0,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace nucleus

PyMODINIT_FUNC PyInit__nucleus() {
    using namespace nucleus;
    if (tnx::refuse_subinterpreter("tarnexpy._nucleus")) return nullptr;
    return guard([] {
        py::object module = steal(PyModule_Create(&module_def));
        PyObject *m = module.ptr();
        if (PyModule_AddFunctions(m, model_build_methods) < 0 ||
            PyModule_AddFunctions(m, model_upkeep_methods) < 0)
            throw py::error_already_set();
        ready_handles(m);
        ready_elements(m);
        ready_linexpr(m);
        ready_quadexpr(m);
        ready_tempconstr(m);
        ready_exprtree(m);
        if (PyModule_AddObjectRef(m, "tupledict", make_tupledict().ptr()) < 0)
            throw py::error_already_set();
        return module.release().ptr();
    });
}
