// The class MGenConstr: handles over general constraints. Unlike its twins
// MConstr and MQConstr it has no class docstring.
#include "parts.h"

namespace arrayexpr {

ClassPart mgenconstr_part() { return ClassPart{nullptr, {}}; }

}  // namespace arrayexpr
