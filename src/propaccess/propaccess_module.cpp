// The module tarnexpy._propaccess: start-up only. The functions live in
// attr_single.cpp, attr_lists.cpp and attr_names.cpp.
#include <initializer_list>

#include "runtime/module_imports.h"
#include "runtime/module_setup.h"
#include "attr_functions.h"
#include "attr_rules.h"

namespace propaccess {

namespace {

// This is the module name under which every function below is created.
constexpr const char *kModuleName = "tarnexpy._propaccess";

template <typename Fn>
Fn bind_native(const char *modname, const char *name, const char *signature) {
    // The module is imported and its `__capi__` capsule checked against the signature text. On a
    // mismatch, the error is already set and is thrown here.
    void *fn = tnx_capi_import_from(modname, name, signature);
    if (!fn) throw py::error_already_set();
    return reinterpret_cast<Fn>(fn);
}

// The member names are collected in a list and then frozen, so each ASYNC_* name is an immutable
// set of str.
void add_names(PyObject *dict, const char *name, std::initializer_list<const char *> members) {
    py::object items = own(PyList_New(0));
    for (const char *member : members) {
        py::object text = own(PyUnicode_FromString(member));
        if (PyList_Append(items.ptr(), text.ptr()) < 0) throw py::error_already_set();
    }
    py::object names = own(PyFrozenSet_New(items.ptr()));
    if (PyDict_SetItemString(dict, name, names.ptr()) < 0) throw py::error_already_set();
}

void start_up(PyObject *module) {
    PyObject *dict = PyModule_GetDict(module);

    // The three functions are bound into a local first. If one bind fails, the global `natives`
    // keeps its previous contents.
    Natives bound;
    bound.env_errormsg = bind_native<tnx_errmsg_fn>("tarnexpy._errkinds",
                                                    "_get_env_errormsg_string", TNX_SIG_ERRMSG);
    bound.model_errormsg = bind_native<tnx_errmsg_fn>(
        "tarnexpy._errkinds", "_get_model_errormsg_string", TNX_SIG_ERRMSG);
    bound.ptr = bind_native<tnx_ptr_fn>("tarnexpy._toolbox", "_ptr", TNX_SIG_PTR);
    natives = bound;

    // These imports supply the globals that the attribute functions read at call time, such as
    // TNX, _isscalar, _stringtobytes and _bytestostring.
    tnx::import_names(dict, "tarnexpy._errkinds", {"TarnexError"});
    tnx::import_names(dict, "tarnexpy._tnx", {"TNX"});
    tnx::import_names(dict, "tarnexpy._toolbox",
                      {"_bytestostring", "_isscalar", "_stringtobytes"});

    // The second field of each entry is the Python-level parameter text. `_getattrinfo` is stored
    // here too, where attr_info looks it up on each call.
    const tnx::FuncDef functions[] = {
        {"_geterrormsg", "obj", geterrormsg, nullptr},
        {"_getattrinfo", "obj, attrname", getattrinfo, nullptr},
        {"_getattr", "obj, attrname, is_model=False", getattr_, nullptr},
        {"_gettypedattrlist", "obj, attrname, attrtype, inputlist", gettypedattrlist, nullptr},
        {"_setattr", "obj, attrname, newval, is_model=False", setattr_, nullptr},
        {"_settypedattrlist", "obj, attrname, attrtype, indlist, newval", settypedattrlist,
         nullptr},
        {"_prefetchattr", "obj, attrname, is_model=False", prefetchattr, nullptr},
        {"_attrlist", "cmodel, type", attrlist, nullptr},
    };
    for (const tnx::FuncDef &def : functions) tnx::add_function(dict, def, kModuleName);

    add_names(dict, "ASYNC_INT_ATTRS", {"status", "baritercount"});
    add_names(dict, "ASYNC_DBL_ATTRS",
              {"objval", "objbound", "objboundc", "itercount", "nodecount", "opennodecount"});
    tnx::add_function(dict, {"_get_async_attr", "model, attrname", get_async_attr, nullptr},
                      kModuleName);

    // The two batched functions are published in this module's `__capi__` table under their
    // signature texts, so other modules can bind them with tnx_capi_import. check raises on a -1
    // result.
    tnx::check(tnx_capi_export(module, "_read_typed_list",
                                reinterpret_cast<void *>(&read_typed_list), TNX_SIG_TYPED_READ));
    tnx::check(tnx_capi_export(module, "_write_typed_list",
                                reinterpret_cast<void *>(&write_typed_list),
                                TNX_SIG_TYPED_WRITE));

    tnx::set_module_namespace(dict);
}

// Start-up runs only as the exec slot of multi-phase initialisation, so each module object gets
// its own dictionary filled by start_up.
PyModuleDef module_def =
    tnx::phased_module_def("tarnexpy._propaccess", nullptr, tnx::exec_only_slots<start_up>);

}  // namespace

}  // namespace propaccess

PyMODINIT_FUNC PyInit__propaccess(void) { return PyModuleDef_Init(&propaccess::module_def); }
