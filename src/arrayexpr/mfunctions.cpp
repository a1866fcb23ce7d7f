// The module functions of _arrayexpr: the array routines and the copy
// functions of their element arrays.
#include "parts.h"

namespace arrayexpr {

tnx::MemberList mfunctions_part() { return {}; }

}  // namespace arrayexpr
