// tarnexpy._tnx: the constants class TNX.
#include <pybind11/pybind11.h>

#include <string>

#include "runtime/main_interpreter.h"
#include "runtime/tarnex_engine.h"

namespace py = pybind11;

namespace {

// Set as __module__ of every class that make_class builds, so TNX, TNX.Error and TNX.attr report
// this module rather than whatever type() would infer on its own.
constexpr const char *kModuleName = "tarnexpy._tnx";

// Only the docstring of TNX.attr: that class is built with an empty namespace, so none of the
// names listed here exist as values on it.
constexpr const char *kAttrDoc =
    "Attributes of models and their elements, read with getAttr and\n"
    "written with setAttr; names are matched without regard to case.\n"
    "\n"
    "Model:      VarCount, NumConstrs, NumQConstrs, GenCount, Status,\n"
    "            Direction (1 minimise, -1 maximise), Offset, Title, Family,\n"
    "            ObjVal, ObjBound, ObjBoundC, IterCount, BarIterCount,\n"
    "            NodeCount, OpenNodeCount\n"
    "Variables:  LB, UB, Cost, Kind ('C', 'I', 'B'), Tag, Rank, Guess,\n"
    "            X, Reduced, Tier\n"
    "Linear constraints:    Relation ('<', '>', '='), RHS, Caption, Weight,\n"
    "                       Pi, Surplus, Phase\n"
    "Quadratic constraints: QRelation, QCRHS, QCaption, QWeight, QDual,\n"
    "                       QSurplus\n"
    "General constraints:   GCaption, GMode, GKind, GTolerance,\n"
    "                       IISGenConstr, IISGenConstrForce\n"
    "\n"
    "Solution values (X, Reduced, Pi, Surplus, ObjVal, ...), the counts and\n"
    "GKind are read-only; the others can be written.\n";

// One engine status code. Its name becomes an attribute of TNX.Error, and with an ERROR_ prefix
// also one of TNX itself.
struct ErrorCode {
    const char *name;
    int value;
};

// Spelled through the engine's macros so the numbers cannot drift.
constexpr ErrorCode kErrorCodes[] = {
    {"NO_MEMORY", TNX_ERROR_NO_MEMORY},
    {"MISSING_ARGUMENT", TNX_ERROR_MISSING_ARGUMENT},
    {"INVALID_ARGUMENT", TNX_ERROR_INVALID_ARGUMENT},
    {"NO_SUCH_ATTRIBUTE", TNX_ERROR_NO_SUCH_ATTRIBUTE},
    {"NO_VALUE", TNX_ERROR_NO_VALUE},
    {"BAD_INDEX", TNX_ERROR_BAD_INDEX},
    {"READ_ONLY", TNX_ERROR_READ_ONLY},
    {"WRONG_TYPE", TNX_ERROR_WRONG_TYPE},
    {"NOT_IN_MODEL", TNX_ERROR_NOT_IN_MODEL},
    {"OPTIMIZATION_IN_PROGRESS", TNX_ERROR_OPTIMIZATION_IN_PROGRESS},
};

// Turns a C char into a one-character Python str, used for the constraint senses.
py::str one_char(char c) { return py::str(std::string(1, c)); }

// Calls the built-in type as type(name, (), ns), giving a plain class with no bases beyond object;
// `ns` is filled in place before the call.
py::object make_class(const char *name, const char *qualname, const char *doc,
                      py::dict ns) {
    ns["__module__"] = kModuleName;
    // The qualified name lets the nested classes print as TNX.Error and TNX.attr rather than as
    // bare Error and attr.
    ns["__qualname__"] = qualname;
    ns["__doc__"] = doc;
    // reinterpret_borrow takes a new reference to the static PyType_Type, so dropping `type` never
    // frees the type object itself.
    auto type = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(&PyType_Type));
    return type(name, py::tuple(), ns);
}

// Error and attr are built first because TNX's namespace holds them. Each status code therefore
// appears twice from the one table, as TNX.Error.NAME and as TNX.ERROR_NAME.
py::object make_tnx_class() {
    py::dict errors;
    for (const auto &code : kErrorCodes) errors[code.name] = code.value;
    py::object error_cls =
        make_class("Error", "TNX.Error", "Status codes of the engine.", errors);

    py::object attr_cls = make_class("attr", "TNX.attr", kAttrDoc, py::dict());

    py::dict ns;
    ns["LESS_EQUAL"] = one_char(TNX_LESS_EQUAL);
    ns["GREATER_EQUAL"] = one_char(TNX_GREATER_EQUAL);
    ns["EQUAL"] = one_char(TNX_EQUAL);
    ns["INFINITY"] = TNX_INFINITY;
    ns["UNDEFINED"] = TNX_UNDEFINED;
    for (const auto &code : kErrorCodes)
        ns[("ERROR_" + std::string(code.name)).c_str()] = code.value;
    ns["Error"] = error_cls;
    ns["attr"] = attr_cls;
    return make_class("TNX", "TNX",
                      "Constants of the package: constraint senses, bounds "
                      "and engine status codes.",
                      ns);
}

}  // namespace

TNX_PYBIND11_MODULE(_tnx, m) {
    m.doc() = "Constants shared by the modules of tarnexpy.";
    // TNX is built once, when the module is imported, and stored as a module attribute.
    m.attr("TNX") = make_tnx_class();
}
