// The class MNLExpr: arrays of nonlinear expressions.
#include "arrayexpr/class_bodies.h"

namespace arrayexpr {

namespace {

constexpr const char *kClassDoc =
    "Matrix nonlinear expression handle, acting as an array of NLExpr objects.\n"
    "\n"
    "MNLExpr objects are the results of nonlinear operations on matrix\n"
    "expressions, such as divisions by expressions or powers other than 2.\n"
    "Set them equal to an MVar with == to build nonlinear constraints.\n";

}  // namespace

ClassBody mnlexpr_body() { return ClassBody{kClassDoc, {}}; }

}  // namespace arrayexpr
