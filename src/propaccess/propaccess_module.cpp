// The module tarnexpy._propaccess: start-up only. The functions live in
// attr_single.cpp, attr_lists.cpp and attr_names.cpp.
#include <initializer_list>

#include "runtime/main_interpreter.h"
#include "runtime/module_imports.h"
#include "attr_functions.h"
#include "attr_rules.h"

namespace propaccess {

namespace {

constexpr const char *kModuleName = "tarnexpy._propaccess";

template <typename Fn>
Fn bind_native(const char *modname, const char *name, const char *signature) {
    void *fn = tnx_capi_import_from(modname, name, signature);
    if (!fn) throw py::error_already_set();
    return reinterpret_cast<Fn>(fn);
}

void add_function(PyObject *dict, const tnx::FuncDef &def) {
    py::object fn = own(tnx::make_function(def, kModuleName, nullptr));
    if (PyDict_SetItemString(dict, def.name, fn.ptr()) < 0) throw py::error_already_set();
}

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

    Natives bound;
    bound.env_errormsg = bind_native<tnx_errmsg_fn>("tarnexpy._errkinds",
                                                    "_get_env_errormsg_string", TNX_SIG_ERRMSG);
    bound.model_errormsg = bind_native<tnx_errmsg_fn>(
        "tarnexpy._errkinds", "_get_model_errormsg_string", TNX_SIG_ERRMSG);
    bound.ptr = bind_native<tnx_ptr_fn>("tarnexpy._toolbox", "_ptr", TNX_SIG_PTR);
    natives = bound;

    tnx::import_names(dict, "tarnexpy._errkinds", {"TarnexError"});
    tnx::import_names(dict, "tarnexpy._tnx", {"TNX"});
    tnx::import_names(dict, "tarnexpy._toolbox",
                      {"_bytestostring", "_isscalar", "_stringtobytes"});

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
    for (const tnx::FuncDef &def : functions) add_function(dict, def);

    add_names(dict, "ASYNC_INT_ATTRS", {"status", "baritercount"});
    add_names(dict, "ASYNC_DBL_ATTRS",
              {"objval", "objbound", "objboundc", "itercount", "nodecount", "opennodecount"});
    add_function(dict, {"_get_async_attr", "model, attrname", get_async_attr, nullptr});

    tnx::check(tnx_capi_export(module, "_read_typed_list",
                                reinterpret_cast<void *>(&read_typed_list), TNX_SIG_TYPED_READ));
    tnx::check(tnx_capi_export(module, "_write_typed_list",
                                reinterpret_cast<void *>(&write_typed_list),
                                TNX_SIG_TYPED_WRITE));

    tnx::set_module_namespace(dict);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(tnx::exec_in_main_interpreter<start_up>)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarnexpy._propaccess",
    nullptr,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace propaccess

PyMODINIT_FUNC PyInit__propaccess(void) { return PyModuleDef_Init(&propaccess::module_def); }
