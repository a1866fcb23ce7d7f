// The class MVar: the array handle over a model's variables.
#include "parts.h"

namespace arrayexpr {

namespace {

constexpr const char *kMVarDoc =
    "Matrix variable handle, acting as an array of Var objects.\n";

}  // namespace

ClassPart mvar_part() {
    return ClassPart{kMVarDoc, {}};
}

}  // namespace arrayexpr
