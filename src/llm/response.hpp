// The answer of one chat completion and of one embedding call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "llm/artifact.hpp"
#include "llm/error.hpp"
#include "llm/generated.hpp"
#include "llm/reasoning.hpp"
#include "llm/stream.hpp"
#include "llm/tool.hpp"
#include "llm/usage.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

struct CompletionResponse {
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;
  std::optional<ReasoningTrace> reasoning;
  std::vector<Citation> citations;
  std::vector<Artifact> artifacts;
  std::optional<TokenUsage> usage;
  std::string model;
  std::optional<std::string> finish_reason;  // the provider's text, as received
  std::optional<double> cost;                // US dollars
  std::optional<RequestTiming> timing;
  std::vector<GeneratedImage> images;
  std::vector<GeneratedAudio> audio;
  std::vector<GeneratedVideo> videos;
  drovik::Json metadata;  // null when there is none
  // The id of the model that gave this reply when a decorator chose it among several (fallback);
  // empty otherwise. Usage records name this model, whose price the cost was reckoned at.
  std::string served_by;
  // Set once a usage-counting decorator has counted this reply into its run, and on a reply served from the
  // response cache (which spent nothing): a counting decorator further out (around a Python middleware layer that
  // hands the reply on) counts it no more. Not part of the reply's value:
  // never written out, and equal replies stay equal whatever it holds.
  struct CountedMark {
    bool value = false;
    friend bool operator==(const CountedMark&, const CountedMark&) { return true; }
  } usage_counted;
  // Set on a reply served from the response cache (mark_cache_hit), also when its metadata (not an object)
  // cannot carry the mark: the totals over several replies do not count its tokens again. Not part of the
  // reply's value either.
  CountedMark from_cache;

  bool operator==(const CompletionResponse&) const = default;

  std::optional<FinishReason> finish_reason_normalized() const {
    if (!finish_reason) return std::nullopt;
    return FinishReason::from_provider_string(*finish_reason);
  }
};

struct EmbeddingResponse {
  std::vector<std::vector<float>> embeddings;  // one vector per input, in input order
  std::string model;
  std::optional<TokenUsage> usage;
  std::optional<double> cost;
  std::optional<RequestTiming> timing;
  drovik::Json metadata;

  bool operator==(const EmbeddingResponse&) const = default;
};

// An embedding call must give exactly one vector per input text; anything else is an invalid
// response (vectors cannot be matched to their inputs). Every embedding path checks its result
// with this before handing it on.
LlmResult<void> check_embedding_count(const EmbeddingResponse& response, std::size_t input_count);

}  // namespace drovik::llm
