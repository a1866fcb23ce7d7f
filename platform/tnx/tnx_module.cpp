// tarnexpy._tnx: the constants class TNX.
#include <pybind11/pybind11.h>

#include <string>

#include "tarnex_engine.h"
#include "main_interpreter.h"

namespace py = pybind11;

namespace {

constexpr const char *kModuleName = "tarnexpy._tnx";

constexpr const char *kAttrDoc =
    "Attributes of models and their elements, read with getAttr and\n"
    "written with setAttr; names are matched without regard to case.\n"
    "\n"
    "Model:      NumVars, NumConstrs, NumQConstrs, NumGenConstrs, Status,\n"
    "            ModelSense, ModelName, ModelType, ObjCon, ObjVal,\n"
    "            ObjBound, ObjBoundC, IterCount, BarIterCount, NodeCount,\n"
    "            OpenNodeCount\n"
    "Variables:  LB, UB, Obj, VType, VarName, BranchPriority, Start,\n"
    "            X, RC, VBasis\n"
    "Linear constraints:    Sense, RHS, ConstrName, Lazy, Pi, Slack, CBasis\n"
    "Quadratic constraints: QCSense, QCRHS, QCName, QCPriority, QCPi,\n"
    "                       QCSlack, IISQConstr\n"
    "General constraints:   GenConstrName, GenConstrKind, GenConstrType,\n"
    "                       FuncPieceError, IISGenConstr, IISGenConstrForce\n"
    "\n"
    "Solution values (X, RC, Pi, Slack, ObjVal, ...) and the counts are\n"
    "read-only; the others can be written.\n";

struct ErrorCode {
    const char *name;
    int value;
};

// Spelled through the engine's macros so the numbers cannot drift.
constexpr ErrorCode kErrorCodes[] = {
    {"OUT_OF_MEMORY", TNX_ERROR_OUT_OF_MEMORY},
    {"NULL_ARGUMENT", TNX_ERROR_NULL_ARGUMENT},
    {"INVALID_ARGUMENT", TNX_ERROR_INVALID_ARGUMENT},
    {"UNKNOWN_ATTRIBUTE", TNX_ERROR_UNKNOWN_ATTRIBUTE},
    {"DATA_NOT_AVAILABLE", TNX_ERROR_DATA_NOT_AVAILABLE},
    {"INDEX_OUT_OF_RANGE", TNX_ERROR_INDEX_OUT_OF_RANGE},
    {"ATTRIBUTE_NOT_SETTABLE", TNX_ERROR_ATTRIBUTE_NOT_SETTABLE},
    {"TYPE_MISMATCH", TNX_ERROR_TYPE_MISMATCH},
    {"NOT_IN_MODEL", TNX_ERROR_NOT_IN_MODEL},
    {"OPTIMIZATION_IN_PROGRESS", TNX_ERROR_OPTIMIZATION_IN_PROGRESS},
};

py::str one_char(char c) { return py::str(std::string(1, c)); }

py::object make_class(const char *name, const char *qualname, const char *doc,
                      py::dict ns) {
    ns["__module__"] = kModuleName;
    ns["__qualname__"] = qualname;
    ns["__doc__"] = doc;
    auto type = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(&PyType_Type));
    return type(name, py::tuple(), ns);
}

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
    ns["CONTINUOUS"] = "C";
    ns["BINARY"] = "B";
    ns["INTEGER"] = "I";
    ns["SEMICONT"] = "S";
    ns["SEMIINT"] = "N";
    for (const auto &code : kErrorCodes)
        ns[("ERROR_" + std::string(code.name)).c_str()] = code.value;
    ns["Error"] = error_cls;
    ns["attr"] = attr_cls;
    return make_class("TNX", "TNX",
                      "Constants of the package: constraint senses, variable "
                      "types, bounds and engine status codes.",
                      ns);
}

}  // namespace

TNX_PYBIND11_MODULE(_tnx, m) {
    m.doc() = "Constants shared by the modules of tarnexpy.";
    m.attr("TNX") = make_tnx_class();
}
