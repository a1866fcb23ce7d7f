// The member table that MConstr and MQConstr share: the two classes differ
// only in their traits (the name of their count method included), their
// parameter names and their docstrings. MGenConstr, with fewer members in another
// order, has a table of its own.
#ifndef ARRAYEXPR_CONSTR_HANDLE_H
#define ARRAYEXPR_CONSTR_HANDLE_H

#include "arrayexpr/element_handle.h"
#include "runtime/class_factory.h"

namespace arrayexpr::handle {

struct CountedClass {
    const char *init_params;      // "self, constrarr"
    const char *fromlist_params;  // "cls, constrlist"
    const char *tolist_doc, *fromlist_doc, *getattr_doc, *setattr_doc;
    const char *shape_doc, *size_doc, *ndim_doc;
};

// Order of creation: the class namespace lists the members in this order.
template <const Traits &T, const CountedClass &C>
inline const tnx::MemberDef kCountedMembers[] = {
    {tnx::MemberKind::Method, {"__init__", C.init_params, bound<constr_init, T>, nullptr}},
    {tnx::MemberKind::Method, {"__dir__", "self", bound<dir, T>, nullptr}},
    {tnx::MemberKind::Method, {"__repr__", "self", bound<constr_repr, T>, nullptr}},
    {tnx::MemberKind::Property, {"shape", "self", bound<shape, T>, C.shape_doc}},
    {tnx::MemberKind::Property, {"size", "self", bound<size, T>, C.size_doc}},
    {tnx::MemberKind::Property, {"ndim", "self", bound<ndim, T>, C.ndim_doc}},
    {tnx::MemberKind::Method, {"item", "self", bound<item, T>, nullptr}},
    {tnx::MemberKind::Method, {"_idxarr", "self", bound<idxarr, T>, nullptr}},
    {tnx::MemberKind::Method, {T.count_member, "self", bound<constr_count, T>, nullptr}},
    {tnx::MemberKind::Method, {"tolist", "self", bound<tolist, T>, C.tolist_doc}},
    {tnx::MemberKind::ClassMethod,
     {"fromlist", C.fromlist_params, bound<fromlist_classmethod, T>, C.fromlist_doc}},
    {tnx::MemberKind::Property, {"_typename", "self", bound<type_name, T>, nullptr}},
    {tnx::MemberKind::Property, {"_typeenum", "self", bound<type_enum, T>, nullptr}},
    {tnx::MemberKind::Method, {"__getitem__", "self, obj", bound<getitem, T>, nullptr}},
    {tnx::MemberKind::Method, {"__getattr__", "self, name", bound<getattr_hook, T>, nullptr}},
    {tnx::MemberKind::Method,
     {"__setattr__", "self, name, value", bound<setattr_hook, T>, nullptr}},
    {tnx::MemberKind::Method, {"getAttr", "self, attrname", bound<get_attr, T>, C.getattr_doc}},
    {tnx::MemberKind::Method, {"prefetchAttr", "self, attrname", bound<prefetch_attr, T>, nullptr}},
    {tnx::MemberKind::Method,
     {"setAttr", "self, attrname, value", bound<set_attr, T>, C.setattr_doc}},
};

}  // namespace arrayexpr::handle

#endif  // ARRAYEXPR_CONSTR_HANDLE_H
