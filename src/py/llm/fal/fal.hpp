// The fal.ai factory of CompletionModel.
#pragma once

#include <nanobind/nanobind.h>

namespace drovik::py {

// CompletionModel.fal(options=None): a chat model over the fal.ai provider built from `options` (a FalOptions
// or None); AuthError without a key, UnsupportedError for an endpoint family this build cannot chat with.
nanobind::object fal_completion_model(nanobind::handle options);

}  // namespace drovik::py
