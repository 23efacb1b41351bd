/*
 * Checks how model ids are reduced to price keys, how the shared price table is read and changed,
 * and how costs follow from it. Lookups and registrations both normalise the id first, so
 * different spellings reach the same entry, and the cost functions give no value when a price is
 * missing. The table lives as long as the process and a registration is not undone, so a test that
 * replaces an entry affects those that run after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "llm/pricing.hpp"

namespace drovik::llm {
namespace {

TEST(PricingNormalize, KeyTable) {
  struct Case {
    const char* id;
    const char* key;
  };
  // Worked through: the part up to the last "/" goes, letters become lower case, then a date at
  // the end goes, then a ":number", then a "-v" version. Each is tried once and in that order, so
  // in "anthropic.claude-sonnet-4-5-20250929-v1:0" the date is not at the end when its turn comes
  // and it stays, while ":0" and "-v1" are removed.
  const Case cases[] = {
      {"gpt-4o-2024-08-06", "gpt-4o"},
      {"openai/GPT-4o", "gpt-4o"},
      {"meta-llama/Llama-3.3-70B-Instruct-Turbo", "llama-3.3-70b-instruct-turbo"},
      {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5"},
      {"anthropic.claude-sonnet-4-5-20250929-v1:0", "anthropic.claude-sonnet-4-5-20250929"},
      {"mistral-large-2407", "mistral-large-2407"},
      {"model-v2.1", "model"},
      {"model-v", "model-v"},
      {"model-v1a", "model-v1a"},
      {"a/b/c/Model-20240101", "model"},
      {"x-1234567", "x-1234567"},      // seven digits are too few
      {"2024-08-06", "2024-08-06"},    // no leading "-": not a date suffix
      {"-2024-08-06", ""},             // exactly a date suffix
      {"m-2024-08-06-v2", "m-2024-08-06"},  // the date goes only when it ends the id before step 5
      {"m-20240806-v3", "m-20240806"},
      {"m-v1-20240806", "m"},          // the number goes first, then the version
      {"", ""},
      {"GPT-4Ö", "gpt-4ö"},            // full Unicode lower-casing
      {"ÀÉÎ-ΣΑ", "àéî-σα"},
      {"ΟΔΟΣ", "οδος"},                // final sigma
      {"İ", "i\xCC\x87"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_model_id(c.id), c.key) << c.id;
  }
  // Spelled out in bytes because the two lower-case sigmas are easily confused: CF 82 is the final
  // form, CF 83 the ordinary one.
  EXPECT_EQ(normalize_model_id("ΟΔΟΣ"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
}

TEST(PricingRegistry, BuiltinTable) {
  struct Case {
    const char* key;
    double input, output;
  };
  const Case builtins[] = {
      {"gpt-4.1", 2.0, 8.0},
      {"gpt-4.1-mini", 0.4, 1.6},
      {"gpt-4.1-nano", 0.1, 0.4},
      {"gpt-4o", 2.5, 10.0},
      {"gpt-4o-mini", 0.15, 0.6},
      {"o3", 10.0, 40.0},
      {"o4-mini", 1.1, 4.4},
      {"claude-sonnet-4", 3.0, 15.0},
      {"claude-opus-4", 15.0, 75.0},
      {"claude-haiku-4", 0.8, 4.0},
      {"gemini-2.5-flash", 0.15, 0.6},
      {"gemini-2.5-pro", 1.25, 10.0},
      {"llama-3.3-70b-versatile", 0.59, 0.79},
      {"llama-3.3-70b-instruct-turbo", 0.88, 0.88},
      {"deepseek-chat", 0.27, 1.1},
      {"mistral-large-latest", 2.0, 6.0},
      {"grok-3", 3.0, 15.0},
      {"command-a", 2.5, 10.0},
  };
  for (const Case& c : builtins) {
    auto e = lookup_pricing(c.key);
    ASSERT_TRUE(e.has_value()) << c.key;
    // Exact comparison works because the table must hold the same decimal literals, with no
    // arithmetic in between.
    EXPECT_EQ(e->input_per_million, c.input) << c.key;
    EXPECT_EQ(e->output_per_million, c.output) << c.key;
    EXPECT_FALSE(e->per_image.has_value()) << c.key;
    EXPECT_FALSE(e->per_second.has_value()) << c.key;
  }
  // "sonar-pro" is the nineteenth; another test replaces it, so only its presence is checked here.
  EXPECT_TRUE(lookup_pricing("sonar-pro").has_value());
}

TEST(PricingRegistry, LookupNormalisesAndNeverGuesses) {
  for (const char* id : {"GPT-4O-2024-08-06", "openai/gpt-4o"}) {
    auto e = lookup_pricing(id);
    ASSERT_TRUE(e.has_value()) << id;
    EXPECT_EQ(*e, (PricingEntry{2.5, 10.0, {}, {}})) << id;
  }
  // Normalises to claude-sonnet-4-5, which is not claude-sonnet-4: no fallback.
  EXPECT_FALSE(lookup_pricing("claude-sonnet-4-5-20250929").has_value());
  // A known name at the start is not enough: "gpt-4o-mini" has a price, but the longer id does not
  // inherit it.
  EXPECT_FALSE(lookup_pricing("gpt-4o-mini-tts").has_value());
  EXPECT_FALSE(lookup_pricing("").has_value());
}

TEST(PricingRegistry, RegisterNormalisesAndReplaces) {
  register_pricing("Vendor/My-Model", PricingEntry{1.0, 2.0, 0.5, {}});
  auto e = lookup_pricing("my-model");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (PricingEntry{1.0, 2.0, 0.5, {}}));
  // The date is removed on lookup, so a dated id finds an entry that was registered without one.
  EXPECT_EQ(lookup_pricing("other/MY-MODEL-2030-01-01"), e);

  // The new entry replaces the old one as a whole. The 0.5 per image is gone afterwards and is not
  // merged in.
  register_pricing("my-model", PricingEntry{3.0, 4.0, {}, {}});
  EXPECT_EQ(lookup_pricing("Vendor/My-Model"), (PricingEntry{3.0, 4.0, {}, {}}));

  // A built-in key is replaced for every later lookup, under any spelling.
  register_pricing("SONAR-PRO", PricingEntry{9.0, 9.5, {}, {}});
  EXPECT_EQ(lookup_pricing("perplexity/sonar-pro"), (PricingEntry{9.0, 9.5, {}, {}}));
  EXPECT_EQ(completion_cost("sonar-pro", 1'000'000, 0), 9.0);
}

TEST(PricingCost, TokenCost) {
  EXPECT_EQ(completion_cost("gpt-4o", 1'000'000, 0), 2.5);
  // Zero tokens of a known model cost 0.0, which is a value; an unknown model gives no value at
  // all. Callers can tell free from unpriced.
  const auto zero = completion_cost("gpt-4o", 0, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, 0.0);
  EXPECT_FALSE(completion_cost("no-such-model", 10, 10).has_value());

  // Each product is divided by one million before the two are added.
  const double expected = 1234.0 * 0.4 / 1'000'000.0 + 5678.0 * 1.6 / 1'000'000.0;
  // Exact equality holds only if the code follows the same order of operations, because another
  // order may round differently. The result is about 0.0095784.
  EXPECT_EQ(completion_cost("gpt-4.1-mini-2025-04-14", 1234, 5678), expected);
  // The largest 32-bit count on both sides. The product must be formed in floating point, as
  // 4294967295 times 10 would overflow 32 bits.
  EXPECT_EQ(completion_cost("gpt-4o", 4294967295u, 4294967295u),
            4294967295.0 * 2.5 / 1'000'000.0 + 4294967295.0 * 10.0 / 1'000'000.0);
}

TEST(PricingCost, UsageCostCountsOnlyPromptAndCompletion) {
  EXPECT_FALSE(usage_cost("gpt-4o", std::nullopt).has_value());
  TokenUsage u;
  u.prompt_tokens = 2000;
  u.completion_tokens = 100;
  u.total_tokens = 999999;
  u.reasoning_tokens = 50000;
  u.cached_input_tokens = 1000;
  u.audio_input_tokens = 7;
  u.audio_output_tokens = 9;
  // 2000 prompt tokens at 2.5 and 100 completion tokens at 10.0 per million make 0.006. The total,
  // reasoning, cached and audio counts are set to other values to show that they add nothing.
  EXPECT_EQ(usage_cost("gpt-4o", u), completion_cost("gpt-4o", 2000, 100));
  EXPECT_FALSE(usage_cost("unknown-model", u).has_value());
}

TEST(PricingCost, MediaCosts) {
  EXPECT_FALSE(compute_image_cost("gpt-4o", 4).has_value());  // no built-in per-image price
  EXPECT_FALSE(compute_audio_cost("gpt-4o", 10.0).has_value());
  EXPECT_FALSE(compute_image_cost("nobody/none", 1).has_value());

  register_pricing("test-image-model", PricingEntry{0.0, 0.0, 0.04, {}});
  const auto four = compute_image_cost("Test-Image-Model", 4);
  ASSERT_TRUE(four.has_value());
  EXPECT_DOUBLE_EQ(*four, 0.16);
  // No images still gives a cost of 0.0, because the price itself is known.
  EXPECT_EQ(compute_image_cost("test-image-model", 0), 0.0);
  EXPECT_FALSE(compute_video_cost("test-image-model", 3.0).has_value());

  register_pricing("test-av-model", PricingEntry{0.0, 0.0, {}, 0.006});
  EXPECT_DOUBLE_EQ(*compute_audio_cost("test-av-model", 90.5), 0.006 * 90.5);
  // Audio and video both use the per-second price, so equal lengths cost the same.
  EXPECT_EQ(compute_audio_cost("test-av-model", 90.5), compute_video_cost("test-av-model", 90.5));
  EXPECT_FALSE(compute_image_cost("test-av-model", 1).has_value());
}

TEST(PricingRegistry, ConcurrentLookupsAndRegistrations) {
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &misses] {
      for (int i = 0; i < 300; ++i) {
        // Even thread numbers register 300 new keys each while odd ones keep looking up a built-in
        // entry, which must stay visible while the table grows.
        if (t % 2 == 0) {
          register_pricing("race/model-" + std::to_string(t) + "-" + std::to_string(i), PricingEntry{1.0, 1.0, {}, {}});
        } else if (!lookup_pricing("openai/gpt-4o-2024-08-06")) {
          // Three reader threads share this counter, so it has to be atomic. Counting here leaves
          // the test's check to the main thread.
          ++misses;
        }
      }
    });
  }
  // All threads must be joined before the counter is read, and before the vector goes away, since
  // destroying a running std::thread ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(misses.load(), 0);
  // The last key written by thread 4; the "race/" prefix was removed when it was registered.
  EXPECT_TRUE(lookup_pricing("model-4-299").has_value());
}

}  // namespace
}  // namespace drovik::llm
