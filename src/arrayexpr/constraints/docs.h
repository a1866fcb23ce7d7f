// Docstrings of the constraint handles MConstr, MQConstr and MGenConstr.
#ifndef ARRAYEXPR_CONSTR_DOCS_H
#define ARRAYEXPR_CONSTR_DOCS_H

namespace arrayexpr::constr_docs {

// Each of the three constraint handle classes uses this string as the docstring of its shape
// property. MConstr and MQConstr pass it through their CountedClass table, and MGenConstr names it
// directly in its own member table.
inline constexpr const char *kShape = "The shape of the constraint handle, as a tuple of ints";
// The docstring of the size property, shared by all three handle classes in the same way as
// kShape.
inline constexpr const char *kSize = "The number of constraints in this handle";
// The docstring of the ndim property, shared by all three handle classes in the same way as
// kShape.
inline constexpr const char *kNdim = "The number of dimensions of this constraint handle";

// ELEMENT must be a string literal, because the macro pastes it between adjacent literals that the
// compiler joins into one constant string. For example, TNX_CONSTR_TOLIST("Constr") reads "Convert
// this handle into a list of individual Constr objects."
#define TNX_CONSTR_TOLIST(ELEMENT)                                            \
    "ROUTINE:\n"                                                              \
    "  tolist()\n"                                                            \
    "\n"                                                                      \
    "PURPOSE:\n"                                                              \
    "  Convert this handle into a list of individual " ELEMENT " objects.\n"  \
    "\n"                                                                      \
    "ARGUMENTS:\n"                                                            \
    "  None.\n"                                                               \
    "\n"                                                                      \
    "RETURN VALUE:\n"                                                         \
    "  Nested lists of " ELEMENT " objects, nested as deep as the handle has\n" \
    "  dimensions (the " ELEMENT " object itself for a 0-dimensional handle).\n"

// PARAM should match the parameter name in the fromlist signature of the same member table, so
// that the docstring and the signature agree. For example, MGenConstr passes "genconstrlist" here
// and "cls, genconstrlist" as the signature. CLASS and ELEMENT are pasted as literals, just as
// ELEMENT is in TNX_CONSTR_TOLIST.
#define TNX_CONSTR_FROMLIST(CLASS, ELEMENT, PARAM)                            \
    "ROUTINE:\n"                                                              \
    "  fromlist(" PARAM ")\n"                                                 \
    "\n"                                                                      \
    "PURPOSE:\n"                                                              \
    "  Convert a list of " ELEMENT " objects into a " CLASS " object. A flat\n" \
    "  list gives a 1-D handle, a list of lists a 2-D handle, and so on.\n"   \
    "\n"                                                                      \
    "ARGUMENTS:\n"                                                            \
    "  " PARAM ": A (nested) list of " ELEMENT " objects.\n"                  \
    "\n"                                                                      \
    "RETURN VALUE:\n"                                                         \
    "  A " CLASS " object.\n"

// EXAMPLE goes straight after "EXAMPLE:\n" and before a lone "\n", so each example line should
// carry its own two-space indent and end in a newline. Every caller does this. An example without
// a final newline would lose the blank line before NOTES.
#define TNX_CONSTR_GETATTR(KIND, EXAMPLE)                                     \
    "ROUTINE:\n"                                                              \
    "  getAttr(attrname)\n"                                                   \
    "\n"                                                                      \
    "PURPOSE:\n"                                                              \
    "  Request the values of a " KIND " attribute.\n"                         \
    "\n"                                                                      \
    "ARGUMENTS:\n"                                                            \
    "  attrname (string): The name of the attribute to query.\n"              \
    "\n"                                                                      \
    "RETURN VALUE:\n"                                                         \
    "  A NumPy ndarray of the attribute's values, of the handle's shape.\n"   \
    "\n"                                                                      \
    "EXAMPLE:\n" EXAMPLE                                                      \
    "\n"                                                                      \
    "NOTES:\n"                                                                \
    "  See help(TNX.attr) for the list of all attributes.\n"

// SCALAR: how a scalar value comes to the handle's shape ("promoted",
// "broadcast").
#define TNX_CONSTR_SETATTR(KIND, SCALAR, EXAMPLE)                             \
    "ROUTINE:\n"                                                              \
    "  setAttr(attrname, value)\n"                                            \
    "\n"                                                                      \
    "PURPOSE:\n"                                                              \
    "  Change the values of a " KIND " attribute.\n"                          \
    "\n"                                                                      \
    "ARGUMENTS:\n"                                                            \
    "  attrname (string): The name of the attribute to change.\n"             \
    "  value (ndarray): The new values, of the handle's shape; their dtype\n" \
    "    should suit the attribute's type. A scalar is " SCALAR " to the\n"  \
    "    handle's shape.\n"                                                   \
    "\n"                                                                      \
    "RETURN VALUE:\n"                                                         \
    "  None.\n"                                                               \
    "\n"                                                                      \
    "EXAMPLE:\n" EXAMPLE                                                      \
    "\n"                                                                      \
    "NOTES:\n"                                                                \
    "  Attribute changes take effect after the next Model.update() or\n"      \
    "  Model.optimize(). See help(TNX.attr) for the list of all attributes.\n"

}  // namespace arrayexpr::constr_docs

#endif  // ARRAYEXPR_CONSTR_DOCS_H
