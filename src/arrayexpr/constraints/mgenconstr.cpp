// The class MGenConstr: handles over general constraints. Unlike its twins
// MConstr and MQConstr it has no class docstring, no count and no prefetch,
// and its attribute members refuse elements that are not in the model.
#include "arrayexpr/class_bodies.h"
#include "arrayexpr/element_handle.h"
#include "docs.h"

namespace arrayexpr {

namespace handle {

// "GenConstr" fills the slot that MConstr and MQConstr leave null. It names the element in the
// not-in-model errors, such as "GenConstr has not yet been added to the model", and makes getAttr
// and setAttr check the element indices before each engine call. The last two nulls give no count,
// so __repr__ marks pending elements only by index -1. The two no-attribute message prefixes
// differ here: one names GenConstr and the other MGenConstr.
const Traits kMGenConstr{
    "MGenConstr",
    "_constrarr",
    "constraint array",
    "GenConstr",
    "_genconstrno",
    5,
    "MGenConstr.fromlist expects a list of GenConstrs, '",
    "'tarnexpy.GenConstr' object has no attribute '",
    "'tarnexpy.MGenConstr' object has no attribute '",
    "GenConstr",
    nullptr,
    nullptr,
};

}  // namespace handle

namespace {

using handle::bound;
using handle::kMGenConstr;
using tnx::MemberDef;
using tnx::MemberKind;
namespace docs = constr_docs;

// Of the three constraint handle classes, only MGenConstr gives item a docstring; the counted
// table passes nullptr for it.
constexpr const char *kItem = "Return the GenConstr object when this handle holds exactly one.";

// The example reads an IIS attribute after computeIIS, with no Model.update() call first as the
// counted classes' examples have.
constexpr const char *kGetAttr = TNX_CONSTR_GETATTR(
    "general constraint",
    "  genconstrs = model.addGenConstrIndicator(b, True, A @ x <= 1)\n"
    "  model.computeIIS()\n"
    "  members = genconstrs.getAttr(\"IISGenConstr\")\n");

// The value is set before computeIIS runs. The macro's NOTES line still says the change takes
// effect after the next update or optimize.
constexpr const char *kSetAttr = TNX_CONSTR_SETATTR(
    "general constraint", "promoted",
    "  genconstrs = model.addGenConstrIndicator(b, True, A @ x <= 1)\n"
    "  genconstrs.setAttr(\"IISGenConstrForce\", 1)\n"
    "  model.computeIIS()\n");

// Order of creation: the class namespace lists the members in this order.
const MemberDef kMembers[] = {
    {MemberKind::Method,
     {"__init__", "self, constrarr", bound<handle::constr_init, kMGenConstr>, nullptr}},
    {MemberKind::Method, {"__dir__", "self", bound<handle::dir, kMGenConstr>, nullptr}},
    {MemberKind::Method, {"__repr__", "self", bound<handle::constr_repr, kMGenConstr>, nullptr}},
    {MemberKind::Property, {"shape", "self", bound<handle::shape, kMGenConstr>, docs::kShape}},
    {MemberKind::Property, {"size", "self", bound<handle::size, kMGenConstr>, docs::kSize}},
    {MemberKind::Property, {"ndim", "self", bound<handle::ndim, kMGenConstr>, docs::kNdim}},
    {MemberKind::Method, {"item", "self", bound<handle::item, kMGenConstr>, kItem}},
    {MemberKind::Method,
     {"tolist", "self", bound<handle::tolist, kMGenConstr>, TNX_CONSTR_TOLIST("GenConstr")}},
    {MemberKind::ClassMethod,
     {"fromlist", "cls, genconstrlist", bound<handle::fromlist_classmethod, kMGenConstr>,
      TNX_CONSTR_FROMLIST("MGenConstr", "GenConstr", "genconstrlist")}},
    {MemberKind::Property, {"_typename", "self", bound<handle::type_name, kMGenConstr>, nullptr}},
    {MemberKind::Property, {"_typeenum", "self", bound<handle::type_enum, kMGenConstr>, nullptr}},
    {MemberKind::Method,
     {"__getitem__", "self, obj", bound<handle::getitem, kMGenConstr>, nullptr}},
    {MemberKind::Method, {"_idxarr", "self", bound<handle::idxarr, kMGenConstr>, nullptr}},
    {MemberKind::Method,
     {"getAttr", "self, attrname", bound<handle::get_attr, kMGenConstr>, kGetAttr}},
    {MemberKind::Method,
     {"setAttr", "self, attrname, value", bound<handle::set_attr, kMGenConstr>, kSetAttr}},
    {MemberKind::Method,
     {"__getattr__", "self, name", bound<handle::getattr_hook, kMGenConstr>, nullptr}},
    {MemberKind::Method,
     {"__setattr__", "self, name, value", bound<handle::setattr_hook, kMGenConstr>, nullptr}},
};

}  // namespace

// The null docstring leaves the class without one. The member list, unlike the counted table, has
// no count method and no prefetchAttr, puts _idxarr after __getitem__, and puts getAttr and
// setAttr before the two attribute hooks.
ClassBody mgenconstr_body() { return ClassBody{nullptr, {tnx::MemberList(kMembers)}}; }

}  // namespace arrayexpr
