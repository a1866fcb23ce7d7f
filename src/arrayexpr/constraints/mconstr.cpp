// The class MConstr: handles over linear constraints.
#include "arrayexpr/class_bodies.h"
#include "docs.h"
#include "handle.h"

namespace arrayexpr {

namespace handle {

// The fields are filled by position, so this order must follow the Traits fields. Each string
// ending in an open quote starts an error message that gets a name and a closing quote appended.
// The nullptr slot is the one MGenConstr fills with "GenConstr", so MConstr checks no element
// states before engine calls.
const Traits kMConstr{
    "MConstr",
    "_constrarr",
    "constraint array",
    "Constr",
    "_rowno",
    2,
    "MConstr.fromlist expects a list of Constrs, '",
    "'tarnexpy.Constr' object has no attribute '",
    "'tarnexpy.Constr' object has no attribute '",
    nullptr,
    "NumConstrs",
    "_numrows",
};

namespace {

// The two signatures here are the ones that __init__ and fromlist show. "constrlist" matches the
// PARAM passed to TNX_CONSTR_FROMLIST.
const CountedClass kMConstrClass{
    "self, constrarr",
    "cls, constrlist",
    TNX_CONSTR_TOLIST("Constr"),
    TNX_CONSTR_FROMLIST("MConstr", "Constr", "constrlist"),
    TNX_CONSTR_GETATTR("constraint",
                       "  constrs = model.addConstr(A @ x <= b)\n"
                       "  model.update()\n"
                       "  values = constrs.getAttr(\"RHS\")\n"),
    TNX_CONSTR_SETATTR("constraint", "promoted",
                       "  constrs = model.addConstr(A @ x <= b)\n"
                       "  model.update()\n"
                       "  constrs.setAttr(\"RHS\", 0.0)\n"),
    constr_docs::kShape,
    constr_docs::kSize,
    constr_docs::kNdim,
};

}  // namespace

}  // namespace handle

namespace {

// The class docstring, which the first field of the ClassBody built below carries.
constexpr const char *kMConstrDoc =
    "Matrix constraint handle, acting as an array of Constr objects.\n"
    "\n"
    "MConstr objects are returned by Model.addConstr() when linear\n"
    "constraints are added from matrix linear expressions (MLinExpr); they\n"
    "read and write the attributes of all their constraints at once as\n"
    "NumPy arrays.\n";

}  // namespace

// Each pair of tables instantiates its own kCountedMembers array, so MConstr gets the shared
// member order bound to kMConstr's traits and docstrings.
ClassBody mconstr_body() {
    return ClassBody{
        kMConstrDoc,
        {tnx::MemberList(handle::kCountedMembers<handle::kMConstr, handle::kMConstrClass>)}};
}

}  // namespace arrayexpr
