// The module tarnexpy._buildkit: start-up only. Loading it loads
// tarnexpy._arrayexpr (and with it tarnexpy._propaccess) first.
#include "runtime/module_imports.h"
#include "runtime/module_setup.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "buildkit.h"

namespace buildkit {

namespace {

constexpr const char *kNucleus = "tarnexpy._nucleus";

constexpr const char *kModuleDoc =
    "\nUtility functions that are *only* used by the Model class.\n"
    "Free to depend on tarnexpy classes.\n";

// The references are owned, so set uses Py_XSETREF: each new type replaces and releases any type
// held before, and a second start_up does not keep the first one's references.
struct LoadState {
    PyTypeObject *linexpr = nullptr;   // owned
    PyTypeObject *quadexpr = nullptr;  // owned

    void set(PyTypeObject *le, PyTypeObject *qe) {
        Py_XSETREF(linexpr, le);
        Py_XSETREF(quadexpr, qe);
    }
};

LoadState g_load;

// Each entry pairs a Python-visible name and its parameter text with a native body; start_up adds
// them in this order to the module namespace under kModuleName.
const tnx::FuncDef kFunctions[] = {
    {"_simpleexpr", "arg", native<simpleexpr>, nullptr},
    {"_extract_varlike_cindex", "source, model=None", native<extract_varlike_cindex>, nullptr},
    {"_extract_constrlike_cindex", "source, model=None", native<extract_constrlike_cindex>,
     nullptr},
    {"_convert_mle_to_predvar_predval", "mle", native<convert_mle_to_predvar_predval>, nullptr},
    {"_indexname", "name, index", native<indexname>, nullptr},
    {"simplify_tuple", "tup", native<simplify_tuple>, nullptr},
    {"_genexpr_key", "x", native<genexpr_key>, nullptr},
    {"_nd_indexed_names", "prefix, shape", native<nd_indexed_names>, nullptr},
    {"_map_coldata_to_vars", "coldata, v, dtype=None", native<map_coldata_to_vars>, nullptr},
};

void bind(PyObject *ns, const char *name, py::handle value) {
    tnx::check(PyDict_SetItemString(ns, name, value.ptr()));
}

void start_up(PyObject *module) {
    PyObject *ns = PyModule_GetDict(module);
    // PyModule_GetDict gives a borrowed reference and NULL with an exception set on failure, which
    // is rethrown here.
    if (!ns) throw py::error_already_set();

    // The owned type objects are kept in types until the end, so an import that fails below
    // releases them with types and leaves g_load untouched.
    tnx::ExprTypes types = tnx::import_expr_types();

    tnx::import_module(ns, "dis");
    tnx::import_module(ns, "itertools");
    tnx::import_module(ns, "re");
    tnx::import_module(ns, "sys");
    tnx::import_names(ns, "collections.abc", {"Iterable"});
    tnx::import_names(ns, kNucleus, {"Constr", "TarnexError", "QConstr", "Var", "_isscalar",
                                     "tupledict"});
    tnx::import_names(ns, "tarnexpy._tnx", {"TNX"});
    tnx::import_names(ns, "tarnexpy._arrayexpr",
                      {"MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar"});
    tnx::import_names(ns, "tarnexpy._toolbox", {"_isstr"});
    // The standard string buffer only: a module of the old buffer's name
    // found on sys.path is never imported.
    tnx::import_name_as(ns, "io", "StringIO", "TNXStringIO");

    for (const tnx::FuncDef &def : kFunctions) tnx::add_function(ns, def, kModuleName);

    const tnx::MemberList members[] = {listify_members()};
    const tnx::ClassDef listify{"_listify", nullptr, {}, members};
    py::tuple bases = py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    bind(ns, "_listify", own(tnx::make_class(kModuleName, listify, bases.ptr())));

    // An empty __test__ mapping gives doctest no extra tests to collect from this module.
    bind(ns, "__test__", py::dict());

    // This is stored only after every import and binding above has succeeded; the release() calls
    // hand the ownership of both types over to g_load.
    g_load.set(reinterpret_cast<PyTypeObject *>(types.linexpr.release().ptr()),
               reinterpret_cast<PyTypeObject *>(types.quadexpr.release().ptr()));
    tnx::set_module_namespace(ns);
}

// With multi-phase initialisation, Python creates the module itself and then runs start_up as its
// exec step.
PyModuleDef module_def =
    tnx::phased_module_def("_buildkit", kModuleDoc, tnx::exec_only_slots<start_up>);

}  // namespace

// These are borrowed pointers, null until start_up has finished.
PyTypeObject *linexpr_type() { return g_load.linexpr; }
PyTypeObject *quadexpr_type() { return g_load.quadexpr; }

}  // namespace buildkit

PyMODINIT_FUNC PyInit__buildkit(void) { return PyModuleDef_Init(&buildkit::module_def); }
