// The engine's dynamic JSON value, one name for every use: event data, context state, metadata, request and
// response bodies. Records written with their fields in declaration order use nlohmann::ordered_json as a writer.
#pragma once

#include <nlohmann/json.hpp>

namespace drovik {

using Json = nlohmann::json;

}  // namespace drovik
