// The class MQConstr: handles over quadratic constraints.
#include "class_bodies.h"

namespace arrayexpr {

namespace {

// Docstring for MQConstr, the only text ClassBody receives from this file.
constexpr const char *kClassDoc =
    "Matrix quadratic constraint handle, acting as an array of QConstr objects.\n"
    "\n"
    "MQConstr objects are returned by the model when quadratic constraints\n"
    "are added from matrix expressions; they read and write the attributes\n"
    "of all their constraints at once as NumPy arrays.\n";

}  // namespace

// The body pairs that docstring with an empty brace-initialized second member, so this file
// supplies nothing beyond the docstring.
ClassBody mqconstr_body() { return ClassBody{kClassDoc, {}}; }

}  // namespace arrayexpr
