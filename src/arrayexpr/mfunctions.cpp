// The module functions of _arrayexpr: the array routines and the copy
// functions of their element arrays.
#include "class_bodies.h"

namespace arrayexpr {

tnx::MemberList mfunctions_body() { return {}; }

}  // namespace arrayexpr
