// The class MLinExpr: arrays of linear expressions.
#include "class_bodies.h"

namespace arrayexpr {

namespace {

constexpr const char *kClassDoc =
    "Matrix linear expression handle, acting as an array of LinExpr objects.\n"
    "\n"
    "MLinExpr objects are the results of linear arithmetic on MVar objects:\n"
    "sums, scalings and products with NumPy arrays or SciPy sparse\n"
    "matrices. Compare them with <=, >= or == to build constraints.\n";

}  // namespace

ClassBody mlinexpr_body() { return ClassBody{kClassDoc, {}}; }

}  // namespace arrayexpr
