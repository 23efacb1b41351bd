/*
 * Checks how token usage and request timing are decoded from JSON, written back and added up.
 * Objects and positional arrays go through the same decoders. A decoded usage comes back in two
 * layers: the outer result says whether decoding succeeded, and the inner optional says whether
 * there was any usage. The error cases compare whole messages, so a change of wording in the
 * decoder fails here.
 */
#include <gtest/gtest.h>

#include "llm/usage.hpp"
#include "runtime/json.hpp"

using namespace drovik::llm;

namespace {
std::string usage_error(const drovik::Json& j) {
  // A value that decodes gives "<ok>", so a case that should have been refused shows up as a
  // readable mismatch.
  auto r = TokenUsage::deserialize(j);
  return r ? std::string("<ok>") : r.error().message;
}
}  // namespace

TEST(TokenUsage, Decodes) {
  // The total stays 7 as given, although 10 + 5 is 15, and the unknown key `cost` is ignored.
  auto a = TokenUsage::deserialize(drovik::Json{{"prompt_tokens", 10}, {"completion_tokens", 5},
                                                  {"total_tokens", 7}, {"cost", 1.5}});
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, (TokenUsage{10, 5, 7, 0, 0, 0, 0}));
  auto b = TokenUsage::deserialize(drovik::Json::array({1, 2, 3}));
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, (TokenUsage{1, 2, 3, 0, 0, 0, 0}));
  // Null is a success that holds no usage, not an error.
  auto null = TokenUsage::deserialize(drovik::Json(nullptr));
  ASSERT_TRUE(null);
  EXPECT_FALSE(*null);
  auto max = TokenUsage::deserialize(drovik::Json::array({4294967295u, 0, 0}));
  ASSERT_TRUE(max && *max);
  EXPECT_EQ((*max)->prompt_tokens, 4294967295u);
  auto text = TokenUsage::deserialize_json(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":4})");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->reasoning_tokens, 4u);
}

TEST(TokenUsage, DecodeErrors) {
  struct Case {
    drovik::Json in;
    std::string message;
  };
  const Case cases[] = {
      {{{"prompt_tokens", 1}, {"completion_tokens", 2}}, "missing field `total_tokens`"},
      {{{"prompt_tokens", 1}}, "missing field `completion_tokens`"},
      {drovik::Json::array({1, 2}), "invalid length 2, expected struct TokenUsage with 7 elements"},
      {drovik::Json::array({1, 2, 3, 4, 5, 6, 7, 8}), "invalid length 8, expected fewer elements in array"},
      {drovik::Json::array({4294967296ull, 0, 0}), "invalid value: integer `4294967296`, expected u32"},
      {drovik::Json::array({-1, 0, 0}), "invalid value: integer `-1`, expected u32"},
      {drovik::Json::array({3.0, 0, 0}), "invalid type: floating point `3.0`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_error(c.in), c.message) << c.in.dump();
  // Column 34 is the closing quote of the second key: the first pair and its comma end at column
  // 19, and the key with its quotes takes 15 more.
  auto dup = TokenUsage::deserialize_json(R"({"prompt_tokens":1,"prompt_tokens":2})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `prompt_tokens` at line 1 column 34");
}

TEST(TokenUsage, SaturatingSumAndAccumulation) {
  const TokenUsage a{4294967295u, 1, 2, 3, 4, 5, 6};
  const TokenUsage b{1, 1, 1, 1, 1, 1, 4294967295u};
  // Wrapping would turn 4294967295 + 1 into 0; each field stops at the maximum instead.
  EXPECT_EQ(TokenUsage::saturating_add(a, b), (TokenUsage{4294967295u, 2, 3, 4, 5, 6, 4294967295u}));
  std::optional<TokenUsage> total;
  // Adding nothing to nothing stays empty, so absent usage is not turned into zeros.
  TokenUsage::accumulate(total, std::nullopt);
  EXPECT_FALSE(total);
  TokenUsage::accumulate(total, b);
  EXPECT_EQ(total, b);
  TokenUsage::accumulate(total, b);
  EXPECT_EQ(total->prompt_tokens, 2u);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(a.to_json().dump(),
            R"({"prompt_tokens":4294967295,"completion_tokens":1,"total_tokens":2,"reasoning_tokens":3,)"
            R"("cached_input_tokens":4,"audio_input_tokens":5,"audio_output_tokens":6})");
}

TEST(RequestTiming, Decodes) {
  auto empty = RequestTiming::deserialize(drovik::Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RequestTiming{});
  // A null slot leaves its field unset, but the array must still have all three places.
  auto arr = RequestTiming::deserialize(drovik::Json::array({nullptr, 5, 10}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (RequestTiming{std::nullopt, 5, 10}));
  auto total = RequestTiming::deserialize(drovik::Json{{"total_ms", 1500}});
  ASSERT_TRUE(total);
  EXPECT_EQ(total->total_ms, 1500u);
  EXPECT_FALSE(total->queue_ms);
  EXPECT_EQ(RequestTiming::deserialize(drovik::Json::array({1, 2})).error().message,
            "invalid length 2, expected struct RequestTiming with 3 elements");
  EXPECT_EQ(RequestTiming::deserialize(drovik::Json(nullptr)).error().message,
            "invalid type: null, expected struct RequestTiming");
  EXPECT_FALSE(RequestTiming::deserialize(drovik::Json{{"queue_ms", -4}}));
}
