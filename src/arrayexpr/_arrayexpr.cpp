// The module tarnexpy._arrayexpr: multi-phase start-up, the binding of the
// sibling modules, and the creation of the classes and module functions of
// the class bodies in their fixed order.
//
// The load state is process-wide: the module object is made once and lives
// until the process ends, so removing it from sys.modules and importing it
// again hands back the same object and runs nothing twice. A failed load
// clears that state, and the next import runs the whole body again.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "runtime/capi_table.h"
#include "runtime/class_factory.h"
#include "runtime/main_interpreter.h"
#include "runtime/module_imports.h"
#include "runtime/module_setup.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "class_bodies.h"

namespace py = pybind11;

namespace arrayexpr {
namespace {

constexpr const char *kNucleus = "tarnexpy._nucleus";
constexpr const char *kToolbox = "tarnexpy._toolbox";

struct LoadState {
    std::int64_t interpreter = -1;  // stays recorded after a failed load
    PyObject *module = nullptr;     // owned
    PyTypeObject *linexpr = nullptr;  // owned
    PyTypeObject *quadexpr = nullptr;  // owned
    tnx_ptr_fn ptr = nullptr;
    TypedAttrCalls typed;  // the two function objects are owned
    // The module namespace as the body left it, and each class's own
    // namespace as it was made: what fused paths compare against.
    PyObject *globals_at_load = nullptr;  // owned dict
    PyObject *members_at_load = nullptr;  // owned dict: class name -> dict

    void forget() {
        Py_CLEAR(globals_at_load);
        Py_CLEAR(members_at_load);
        tnx::set_module_namespace(nullptr);
        Py_CLEAR(module);
        Py_CLEAR(linexpr);
        Py_CLEAR(quadexpr);
        ptr = nullptr;
        Py_CLEAR(typed.list_reader);
        Py_CLEAR(typed.list_writer);
        typed = TypedAttrCalls{};
    }
};

LoadState g_load;

using tnx::own;

// Creation slot.
PyObject *create_module(PyObject *import_spec, PyModuleDef *) {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    if (g_load.interpreter == -1) {
        // The modules it imports refuse sub-interpreters, and pybind11 hangs
        // in one while it reports a failure: only the main interpreter may
        // come first.
        if (tnx::refuse_subinterpreter("tarnexpy._arrayexpr")) return nullptr;
        g_load.interpreter = id;
    } else if (g_load.interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into "
                        "one interpreter per process.");
        return nullptr;
    }
    if (g_load.module) return Py_NewRef(g_load.module);

    return tnx::guarded([&]() -> PyObject * {
        py::object name = own(PyObject_GetAttrString(import_spec, "name"));
        py::object module = own(PyModule_NewObject(name.ptr()));
        // These three are copied even when None; a missing one is skipped.
        for (auto [from, to] : {std::pair{"loader", "__loader__"}, std::pair{"origin", "__file__"},
                                std::pair{"parent", "__package__"}}) {
            py::object value = tnx::optional_attr(import_spec, from);
            if (value && PyObject_SetAttrString(module.ptr(), to, value.ptr()) < 0)
                throw py::error_already_set();
        }
        py::object path = tnx::optional_attr(import_spec, "submodule_search_locations");
        if (path && !path.is_none() &&
            PyObject_SetAttrString(module.ptr(), "__path__", path.ptr()) < 0)
            throw py::error_already_set();
        return module.release().ptr();
    });
}

void check_interpreter_version() {
    int major = 0, minor = 0;
    if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2) return;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compile time Python version %d.%d of module '%.100s' %s runtime "
                         "version %d.%d",
                         PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match",
                         major, minor) < 0)
        throw py::error_already_set();
}

// The functions fall back on these when a name is not in the module
// namespace; a broken interpreter is caught at load, not in the first call.
void check_builtins(PyObject *builtins) {
    PyObject *dict = PyModule_GetDict(builtins);
    for (const char *name : {"object", "staticmethod", "property", "ValueError",
                             "NotImplemented", "IndexError", "range", "AttributeError",
                             "AssertionError", "Ellipsis", "max", "RuntimeWarning", "all", "zip",
                             "TypeError"}) {
        py::str key(name);
        if (PyDict_GetItemWithError(dict, key.ptr())) continue;
        if (PyErr_Occurred()) throw py::error_already_set();
        tnx::raise(PyExc_NameError, "name '%U' is not defined", key.ptr());
    }
}

// The imports of the module, in order.
void import_siblings(PyObject *ns) {
    tnx::import_module(ns, "itertools");
    tnx::import_names(ns, "collections.abc", {"Iterable"});
    tnx::import_names(ns, "tarnexpy._propaccess",
                      {"_attrlist", "_getattrinfo", "_gettypedattrlist", "_prefetchattr",
                       "_settypedattrlist"});
    tnx::import_names(ns, kNucleus,
                      {"Constr", "GenConstr", "QConstr", "TempConstr", "Var", "GenExpr",
                       "NLExpr", "_ExprTree"});
    tnx::import_names(ns, "tarnexpy._errkinds", {"TarnexError"});
    tnx::import_names(ns, "tarnexpy._tnx", {"TNX"});
    tnx::import_names(ns, kToolbox,
                      {"_all_refs_match", "_axis_to_axeslist", "_broadcast_shapes", "_isscalar",
                       "_isstr", "_matmul_shape", "_dense_matmul_kernel",
                       "_sparse_right_matmul_kernel", "_sparse_left_matmul_kernel"});
}

void bind_typed_attr_calls(PyObject *ns) {
    py::object propaccess = own(PyImport_ImportModule("tarnexpy._propaccess"));
    void *read = tnx_capi_import(propaccess.ptr(), "_read_typed_list", TNX_SIG_TYPED_READ);
    if (!read) throw py::error_already_set();
    void *write = tnx_capi_import(propaccess.ptr(), "_write_typed_list", TNX_SIG_TYPED_WRITE);
    if (!write) throw py::error_already_set();
    g_load.typed.read = reinterpret_cast<tnx_typed_read_fn>(read);
    g_load.typed.write = reinterpret_cast<tnx_typed_write_fn>(write);
    g_load.typed.list_reader = Py_XNewRef(PyDict_GetItemString(ns, "_gettypedattrlist"));
    g_load.typed.list_writer = Py_XNewRef(PyDict_GetItemString(ns, "_settypedattrlist"));
}

// The class statements and module functions, in their order.
void create_classes(PyObject *ns) {
    py::int_ priority(100), keep_compact(1);
    const tnx::ClassAttr priority_only[] = {{"__array_priority__", priority.ptr()}};
    const tnx::ClassAttr expression_attrs[] = {{"__array_priority__", priority.ptr()},
                                               {"_keep_compact", keep_compact.ptr()}};
    py::tuple object_base = py::make_tuple(py::handle(reinterpret_cast<PyObject *>(
        &PyBaseObject_Type)));

    auto make = [&](const char *name, const ClassBody &body,
                    std::span<const tnx::ClassAttr> attrs, const py::tuple &bases) {
        const tnx::ClassDef def{name, body.doc, attrs, body.members};
        py::object cls = own(tnx::make_class(kModuleName, def, bases.ptr()));
        if (PyDict_SetItemString(ns, name, cls.ptr()) < 0) throw py::error_already_set();
    };

    make("MVar", mvar_body(), priority_only, object_base);
    make("MLinExpr", mlinexpr_body(), expression_attrs, object_base);
    make("MQuadExpr", mquadexpr_body(), expression_attrs, object_base);
    make("MConstr", mconstr_body(), {}, object_base);
    make("MQConstr", mqconstr_body(), {}, object_base);
    make("MGenConstr", mgenconstr_body(), {}, py::tuple());

    for (const tnx::MemberDef &m : mfunctions_body()) {
        if (m.kind != tnx::MemberKind::Method) {
            PyErr_Format(PyExc_SystemError, "module function %s must be a plain function",
                         m.func.name);
            throw py::error_already_set();
        }
        tnx::add_function(ns, m.func, kModuleName);
    }

    make("MNLExpr", mnlexpr_body(), priority_only, py::make_tuple(TNX_GLOBAL("GenExpr")));
}

// What the module defined, for chain_as_defined: the namespace and each
// class's own dictionary, copied once the classes exist.
void record_definitions(PyObject *ns) {
    g_load.globals_at_load = own(PyDict_Copy(ns)).release().ptr();
    py::object members = own(PyDict_New());
    for (const char *name : {"MVar", "MLinExpr"}) {
        PyObject *cls = PyDict_GetItemString(ns, name);
        if (!cls || !PyType_Check(cls)) throw py::type_error("class missing after creation");
        py::object copy = own(PyDict_Copy(reinterpret_cast<PyTypeObject *>(cls)->tp_dict));
        if (PyDict_SetItemString(members.ptr(), name, copy.ptr()) < 0)
            throw py::error_already_set();
    }
    g_load.members_at_load = members.release().ptr();
}

void run_body(PyObject *module) {
    PyObject *ns = PyModule_GetDict(module);
    if (!ns) throw py::error_already_set();
    tnx::set_module_namespace(ns);

    py::object builtins = own(PyImport_ImportModule("builtins"));
    if (PyObject_SetAttrString(module, "__builtins__", builtins.ptr()) < 0)
        throw py::error_already_set();
    check_interpreter_version();

    PyObject *sys_modules = PyImport_GetModuleDict();
    const int present = PyDict_Contains(sys_modules, py::str(kModuleName).ptr());
    if (present < 0) throw py::error_already_set();
    if (!present && PyDict_SetItemString(sys_modules, kModuleName, module) < 0)
        throw py::error_already_set();

    check_builtins(builtins.ptr());

    tnx::ExprTypes types = tnx::import_expr_types();
    g_load.linexpr = reinterpret_cast<PyTypeObject *>(types.linexpr.release().ptr());
    g_load.quadexpr = reinterpret_cast<PyTypeObject *>(types.quadexpr.release().ptr());

    py::object toolbox = own(PyImport_ImportModule(kToolbox));
    void *ptr = tnx_capi_import(toolbox.ptr(), "_ptr", TNX_SIG_PTR);
    if (!ptr) throw py::error_already_set();
    g_load.ptr = reinterpret_cast<tnx_ptr_fn>(ptr);

    import_siblings(ns);
    bind_typed_attr_calls(ns);
    create_classes(ns);
    record_definitions(ns);
    tnx::publish_path_counts(kModuleName, fused_builds);

    if (PyDict_SetItemString(ns, "__test__", py::dict().ptr()) < 0)
        throw py::error_already_set();
}

// Execution slot.
int exec_module(PyObject *module) {
    if (g_load.module) {
        if (g_load.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_arrayexpr' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    g_load.module = Py_NewRef(module);
    PyObject *ok = tnx::guarded([&]() -> PyObject * {
        run_body(module);
        Py_RETURN_NONE;
    });
    if (!ok) {
        g_load.forget();
        return -1;
    }
    Py_DECREF(ok);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_module)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {0, nullptr},
};

// No docstring: __doc__ is None.
PyModuleDef module_def = tnx::phased_module_def("_arrayexpr", nullptr, module_slots);

}  // namespace

tnx::PathCount fused_builds[] = {
    {"mvar_scaling", 0}, {"mvar_sum", 0}, {"mvar_array_product", 0}, {"mlinexpr_scaled_copy", 0}};

PyTypeObject *linexpr_type() { return g_load.linexpr; }
PyTypeObject *quadexpr_type() { return g_load.quadexpr; }
tnx_ptr_fn ptr_function() { return g_load.ptr; }
const TypedAttrCalls &typed_attr_calls() { return g_load.typed; }

bool chain_as_defined(std::initializer_list<PyObject *> globals,
                      std::initializer_list<ChainMembers> lookups) {
    if (!g_load.globals_at_load || !g_load.members_at_load) return false;
    auto unchanged_global = [](PyObject *name) {
        PyObject *now = tnx::lookup_global(name);
        if (!now) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(now);  // the namespace keeps it; only its identity matters
        PyObject *then = PyDict_GetItemWithError(g_load.globals_at_load, name);
        return then && now == then;
    };
    for (PyObject *name : globals)
        if (!unchanged_global(name)) return false;
    for (const ChainMembers &lookup : lookups) {
        if (!unchanged_global(lookup.cls)) return false;
        PyObject *cls = PyDict_GetItemWithError(g_load.globals_at_load, lookup.cls);
        PyObject *members = PyDict_GetItemWithError(g_load.members_at_load, lookup.cls);
        if (!cls || !members || !PyType_Check(cls)) {
            PyErr_Clear();
            return false;
        }
        for (PyObject *member : lookup.members) {
            PyObject *then = PyDict_GetItemWithError(members, member);
            // The lookup a call makes on the class: its own dictionary, then
            // its bases'.
            if (!then) {
                PyErr_Clear();
                return false;
            }
            if (tnx::type_lookup(reinterpret_cast<PyTypeObject *>(cls), member).ptr() != then)
                return false;
        }
    }
    return true;
}

PyTypeObject *var_type() {
    if (!g_load.globals_at_load) return nullptr;
    PyObject *var = PyDict_GetItemString(g_load.globals_at_load, "Var");
    return var && PyType_Check(var) ? reinterpret_cast<PyTypeObject *>(var) : nullptr;
}

bool is_defined_class_instance(PyObject *obj, PyObject *cls_name) {
    if (!g_load.globals_at_load) return false;
    PyObject *cls = PyDict_GetItemWithError(g_load.globals_at_load, cls_name);
    if (!cls) PyErr_Clear();
    // The chains look their members up on the instance, where an entry of
    // its own dictionary stands first.
    return cls && Py_TYPE(obj) == reinterpret_cast<PyTypeObject *>(cls) &&
           !tnx::instance_shadows_member(obj);
}

}  // namespace arrayexpr

PyMODINIT_FUNC PyInit__arrayexpr(void) { return PyModuleDef_Init(&arrayexpr::module_def); }
