/*
 * Carries out the start-up steps that system modules share: binding native module functions into a
 * namespace, and fetching the two expression types from tarnexpy._nucleus, each checked against
 * the struct size this build reads.
 */
#include "module_setup.h"

#include <pybind11/pybind11.h>

#include "module_imports.h"
#include "nucleus_layout.h"
#include "pyref.h"

namespace py = pybind11;

namespace tnx {

void add_function(PyObject *ns, const FuncDef &def, const char *module_name) {
    // No class name is given, so the function's qualified name is its bare name.
    py::object fn = own(make_function(def, module_name, nullptr));
    if (PyDict_SetItemString(ns, def.name, fn.ptr()) < 0) throw py::error_already_set();
}

ExprTypes import_expr_types() {
    constexpr const char *kNucleus = "tarnexpy._nucleus";
    py::object nucleus = own(PyImport_ImportModule(kNucleus));
    ExprTypes types;
    types.linexpr = own(reinterpret_cast<PyObject *>(
        sized_type(nucleus.ptr(), kNucleus, "LinExpr", sizeof(TnxLinExprObject))));
    types.quadexpr = own(reinterpret_cast<PyObject *>(
        sized_type(nucleus.ptr(), kNucleus, "QuadExpr", sizeof(TnxQuadExprObject))));
    return types;
}

}  // namespace tnx
