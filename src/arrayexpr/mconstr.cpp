// The class MConstr: handles over linear constraints.
#include "class_bodies.h"

namespace arrayexpr {

namespace {

constexpr const char *kClassDoc =
    "Matrix constraint handle, acting as an array of Constr objects.\n"
    "\n"
    "MConstr objects are returned by the model when linear constraints are\n"
    "added from matrix expressions; they read and write the attributes of\n"
    "all their constraints at once as NumPy arrays.\n";

}  // namespace

ClassBody mconstr_body() { return ClassBody{kClassDoc, {}}; }

}  // namespace arrayexpr
