/*
 * Pins the normalised forms of model output: finish reasons, stream chunks and reasoning traces as
 * JSON, and the vector count of an embedding response. The JSON is compared as dumped text, so key
 * order and the choice between leaving a key out and writing null are part of what is checked.
 */
#include <gtest/gtest.h>

#include "llm/response.hpp"
#include "llm/stream.hpp"
#include "runtime/json.hpp"

using namespace drovik::llm;

TEST(FinishReason, Normalises) {
  using K = FinishReason::Kind;
  struct Case {
    std::string text;
    K kind;
  };
  // Several spellings share a kind: tool_calls, tool_use and function_call all mean ToolCalls, and
  // RECITATION counts as Safety. A recognised reason carries no text, hence the empty second
  // member in the comparison.
  const Case named[] = {
      {"stop", K::Stop},         {"STOP", K::Stop},           {"length", K::Length},
      {"tool_calls", K::ToolCalls}, {"Tool_Use", K::ToolCalls}, {"function_call", K::ToolCalls},
      {"content_filter", K::ContentFilter}, {"SAFETY", K::Safety}, {"RECITATION", K::Safety},
      {"end_turn", K::EndTurn},  {"stop_sequence", K::StopSequence}, {"MAX_TOKENS", K::MaxTokens},
      {"error", K::Error},
  };
  for (const auto& c : named) EXPECT_EQ(FinishReason::from_provider_string(c.text), (FinishReason{c.kind, {}})) << c.text;
  // Unrecognised reasons keep their text in lower case. Only ASCII letters are folded, so the
  // accented capital stays. Spaces are not trimmed, and a hyphen does not stand in for an
  // underscore.
  const std::pair<std::string, std::string> other[] = {
      {"tool-calls", "tool-calls"}, {" stop", " stop"}, {"stop ", "stop "}, {"", ""},
      {"WEIRD", "weird"},           {"\xC3\x89TAT", "\xC3\x89tat"}};
  for (const auto& [in, folded] : other) {
    EXPECT_EQ(FinishReason::from_provider_string(in), (FinishReason{K::Other, folded})) << in;
  }
  EXPECT_EQ(FinishReason::from_provider_string("x").canonical_name(), "other");
  CompletionResponse r;
  EXPECT_FALSE(r.finish_reason_normalized());
  r.finish_reason = "STOP";
  EXPECT_EQ(r.finish_reason_normalized()->kind, K::Stop);
  // Normalising leaves the provider's own spelling in place.
  EXPECT_EQ(*r.finish_reason, "STOP");
}

TEST(StreamChunk, DictForm) {
  StreamChunk delta;
  delta.delta = "hi";
  // The three lists are written even when empty, while an unset delta, reasoning_delta or
  // finish_reason is left out.
  EXPECT_EQ(delta.to_dict().dump(), R"({"delta":"hi","tool_calls":[],"citations":[],"artifacts":[]})");
  StreamChunk last;
  last.finish_reason = "stop";
  EXPECT_EQ(last.to_dict().dump(), R"({"tool_calls":[],"finish_reason":"stop","citations":[],"artifacts":[]})");
  StreamChunk empty;
  // An empty delta is set, not missing, so its key must appear.
  empty.delta = "";
  EXPECT_EQ(empty.to_dict().begin().key(), "delta");
  StreamChunk full;
  full.tool_calls.push_back(ToolCall{"c", "f", drovik::Json::parse(R"({"z":1,"a":{"y":2,"b":3}})")});
  full.reasoning_delta = "think";
  // start is 0 and still written, since presence decides and not the value. Unset optionals
  // vanish, but metadata is written as null, as is the title of the artifact below.
  full.citations.push_back(Citation{"https://a", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, nullptr});
  full.artifacts.push_back(Artifact{Artifact::Svg{"<svg/>", std::nullopt}});
  EXPECT_EQ(full.to_dict().dump(),
            R"({"tool_calls":[{"id":"c","name":"f","arguments":{"a":{"b":3,"y":2},"z":1}}],"reasoning_delta":"think",)"
            R"("citations":[{"url":"https://a","start":0,"metadata":null}],)"
            R"("artifacts":[{"kind":"svg","content":"<svg/>","title":null}]})");
  EXPECT_EQ((ReasoningTrace{"t", std::nullopt, false, std::nullopt}).to_json().dump(), R"({"text":"t","redacted":false})");
  EXPECT_EQ((ReasoningTrace{"t", "sig", true, "high"}).to_json().dump(),
            R"({"text":"t","signature":"sig","redacted":true,"effort":"high"})");
}

TEST(EmbeddingResponse, VectorCountMustMatchInputs) {
  EmbeddingResponse r;
  r.model = "text-embedding-3-small";
  // The vectors differ in length on purpose: only their number is compared with the inputs.
  r.embeddings = {{0.1f, 0.2f}, {0.3f}};
  EXPECT_TRUE(check_embedding_count(r, 2));
  auto fewer = check_embedding_count(r, 3);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().to_string(),
            "completion error: invalid response: embedding model text-embedding-3-small returned 2 vectors for 3 inputs");
  // Too many vectors is an error as well as too few.
  EXPECT_FALSE(check_embedding_count(r, 1));
  r.embeddings.clear();
  EXPECT_TRUE(check_embedding_count(r, 0));
}
