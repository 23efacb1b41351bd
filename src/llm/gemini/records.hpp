// The records of Gemini generate-content replies (a whole reply body or one streamed data line)
// and of the file object of a Files upload reply.
//
// Every reader follows one rule: keys a record does not list are skipped; a listed key given twice
// fails (duplicate field); a value of the wrong type fails; an optional field is absent when its
// key is missing or null; a list with a default is empty when its key is missing, but null fails;
// records must be objects. Errors of a text read end in " at line L column C". A reply body and a
// data line are both JSON texts, so one set of readers serves both and they accept and refuse the
// same inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/record_reader.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

struct GeminiFunctionCall {
  std::string name;
  std::optional<drovik::Json> args;  // whatever value was sent
  bool operator==(const GeminiFunctionCall&) const = default;
};

struct GeminiPart {
  std::optional<std::string> text;
  bool thought = false;
  std::optional<std::string> thought_signature;
  std::optional<GeminiFunctionCall> function_call;
  bool operator==(const GeminiPart&) const = default;
};

struct GeminiContent {
  std::optional<std::vector<GeminiPart>> parts;
  std::optional<std::string> role;
  bool operator==(const GeminiContent&) const = default;
};

struct GroundingWeb {
  std::string uri;
  std::optional<std::string> title;
  bool operator==(const GroundingWeb&) const = default;
};

struct GroundingChunk {
  std::optional<GroundingWeb> web;
  bool operator==(const GroundingChunk&) const = default;
};

struct GroundingMetadata {
  std::vector<std::string> web_search_queries;
  std::vector<GroundingChunk> grounding_chunks;
  bool operator==(const GroundingMetadata&) const = default;
};

struct GeminiCandidate {
  std::optional<GeminiContent> content;
  std::optional<std::string> finish_reason;
  std::optional<GroundingMetadata> grounding_metadata;
  bool operator==(const GeminiCandidate&) const = default;

  // A reply's `candidates`: absent for null, else the list.
  static Decoded<std::optional<std::vector<GeminiCandidate>>> deserialize(ValueRef v);
};

struct GeminiReply {
  std::optional<std::vector<GeminiCandidate>> candidates;
  std::optional<drovik::Json> usage_metadata;  // taken as sent; the provider reads it
  std::optional<std::string> model_version;
  bool operator==(const GeminiReply&) const = default;
};

struct GeminiFile {
  std::optional<std::string> name;
  std::optional<std::string> uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> size_bytes;  // decimal digits, sent as a JSON string
  std::optional<std::string> display_name;
  bool operator==(const GeminiFile&) const = default;

  // The record itself: null fails.
  static Decoded<GeminiFile> deserialize(ValueRef v);
};

// Readers of one value each, continuing the decode of the enclosing record.
Decoded<std::optional<GeminiContent>> read_optional_gemini_content(ValueRef v);
Decoded<std::optional<std::vector<GeminiPart>>> read_gemini_parts(ValueRef v);
Decoded<std::optional<GeminiFunctionCall>> read_gemini_function_call(ValueRef v);
Decoded<std::optional<drovik::Json>> read_gemini_function_args(ValueRef v);
// true or false; anything else, null included, fails.
Decoded<bool> read_gemini_bool(ValueRef v);
Decoded<std::optional<GroundingMetadata>> read_grounding_metadata(ValueRef v);
// A list of texts; null fails.
Decoded<std::vector<std::string>> read_grounding_queries(ValueRef v);
// A list of chunks; null fails.
Decoded<std::vector<GroundingChunk>> read_grounding_chunks(ValueRef v);
Decoded<std::optional<GroundingWeb>> read_grounding_web(ValueRef v);

// A whole reply body or one streamed data line.
Decoded<GeminiReply> parse_gemini_reply(std::string_view text);
// The `file` member (required) of a Files upload reply.
Decoded<GeminiFile> parse_gemini_upload_reply(std::string_view text);

}  // namespace drovik::llm
