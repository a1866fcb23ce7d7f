// The class MQConstr: handles over quadratic constraints.
#include "arrayexpr/class_bodies.h"
#include "docs.h"
#include "handle.h"

namespace arrayexpr {

namespace handle {

// "_qconstrarr" differs from the "_constrarr" of the other two classes, and constr_init stores the
// given array under this field. Both no-attribute prefixes name MQConstr, where MConstr's name
// Constr.
const Traits kMQConstr{
    "MQConstr",
    "_qconstrarr",
    "constraint array",
    "QConstr",
    "_qconstrno",
    4,
    "MQConstr.fromlist expects a list of QConstrs, '",
    "'tarnexpy.MQConstr' object has no attribute '",
    "'tarnexpy.MQConstr' object has no attribute '",
    nullptr,
    "NumQConstrs",
    "_numqconstrs",
};

namespace {

// "broadcast" differs from MConstr's "promoted" only in the docstring wording: both classes write
// scalars through the same set_attr code.
const CountedClass kMQConstrClass{
    "self, qconstrarr",
    "cls, qconstrlist",
    TNX_CONSTR_TOLIST("QConstr"),
    TNX_CONSTR_FROMLIST("MQConstr", "QConstr", "qconstrlist"),
    TNX_CONSTR_GETATTR("quadratic constraint",
                       "  constrs = model.addConstr(x @ Q @ x <= b)\n"
                       "  model.update()\n"
                       "  values = constrs.getAttr(\"QCRHS\")\n"),
    TNX_CONSTR_SETATTR("quadratic constraint", "broadcast",
                       "  constrs = model.addConstr(x @ Q @ x <= b)\n"
                       "  model.update()\n"
                       "  constrs.setAttr(\"QCRHS\", 1.0)\n"),
    constr_docs::kShape,
    constr_docs::kSize,
    constr_docs::kNdim,
};

}  // namespace

}  // namespace handle

namespace {

// The class docstring, which the first field of the ClassBody built below carries.
constexpr const char *kMQConstrDoc =
    "Matrix quadratic constraint handle, acting as an array of QConstr objects.\n"
    "\n"
    "MQConstr objects are returned by Model.addConstr() when quadratic\n"
    "constraints are added from matrix quadratic expressions (MQuadExpr);\n"
    "they read and write the attributes of all their constraints at once as\n"
    "NumPy arrays.\n";

}  // namespace

// This instantiates kCountedMembers with MQConstr's traits and tables, giving it the same member
// order as MConstr but its own array.
ClassBody mqconstr_body() {
    return ClassBody{
        kMQConstrDoc,
        {tnx::MemberList(handle::kCountedMembers<handle::kMQConstr, handle::kMQConstrClass>)}};
}

}  // namespace arrayexpr
