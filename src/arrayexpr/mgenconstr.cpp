// The class MGenConstr: handles over general constraints. Unlike its twins
// MConstr and MQConstr it has no class docstring.
#include "class_bodies.h"

namespace arrayexpr {

ClassBody mgenconstr_body() { return ClassBody{nullptr, {}}; }

}  // namespace arrayexpr
