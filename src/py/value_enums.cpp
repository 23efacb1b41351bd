/*
 * Expands DROVIK_PY_ENUM once for each of the eight descriptor structs declared in the header.
 */
#include "py/value_enums.hpp"

namespace drovik::py {

DROVIK_PY_ENUM(AuthMethodEnum);
DROVIK_PY_ENUM(ChatRoleEnum);
DROVIK_PY_ENUM(DeviceEnum);
DROVIK_PY_ENUM(DiffusionSchedulerEnum);
DROVIK_PY_ENUM(FalLlmEndpointKindEnum);
DROVIK_PY_ENUM(LlamaCppChatRoleEnum);
DROVIK_PY_ENUM(QuantizationEnum);
DROVIK_PY_ENUM(WhisperModelEnum);

}  // namespace drovik::py
