// The engine's dynamic JSON value, one name for every use: event data, context state, metadata, request and
// response bodies. Records written with their fields in declaration order use nlohmann::ordered_json as a writer.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/json_object.hpp"

namespace drovik {

// Objects keep their members in one sorted vector (runtime/json_object.hpp): the keys, their order and every text
// are those of nlohmann::json, at one allocation per object.
using Json = nlohmann::basic_json<rt::JsonObjectMap>;

// The library's parser, with its grammar, errors and exceptions, for text from elsewhere (model files, service
// responses, callers' text). The library inserts members in text order, and keys out of order would cost a sorted
// object a move of every later member per key (seconds for a tokenizer's vocabulary): it reads into its own
// std::map objects, which then convert in key order at one pass.
template <class... Args>
Json parse_json_text_library(Args&&... args) {
  return Json(nlohmann::json::parse(std::forward<Args>(args)...));
}

}  // namespace drovik
