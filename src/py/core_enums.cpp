/*
 * Defines the registration objects that expose three enumerations to Python.
 */
#include "py/core_enums.hpp"

namespace drovik::py {

DROVIK_PY_ENUM(ProgressKindEnum);
DROVIK_PY_ENUM(RefLifetimeEnum);
DROVIK_PY_ENUM(SessionPausePolicyEnum);

}  // namespace drovik::py
