// The class MQuadExpr: arrays of quadratic expressions.
#include "class_bodies.h"

namespace arrayexpr {

namespace {

constexpr const char *kClassDoc =
    "Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"
    "\n"
    "MQuadExpr objects are the results of products of two linear operands,\n"
    "such as x @ Q @ y or x * x for MVar objects. Compare them with <=, >=\n"
    "or == to build quadratic constraints.\n";

}  // namespace

ClassBody mquadexpr_body() { return ClassBody{kClassDoc, {}}; }

}  // namespace arrayexpr
