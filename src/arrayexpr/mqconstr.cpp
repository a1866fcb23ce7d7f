// The class MQConstr: handles over quadratic constraints.
#include "parts.h"

namespace arrayexpr {

namespace {

constexpr const char *kClassDoc =
    "Matrix quadratic constraint handle, acting as an array of QConstr objects.\n"
    "\n"
    "MQConstr objects are returned by the model when quadratic constraints\n"
    "are added from matrix expressions; they read and write the attributes\n"
    "of all their constraints at once as NumPy arrays.\n";

}  // namespace

ClassPart mqconstr_part() { return ClassPart{kClassDoc, {}}; }

}  // namespace arrayexpr
