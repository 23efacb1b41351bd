#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "local/tensor_llm/chat_tokens.hpp"
#include "local/tensor_llm/tensor_llm.hpp"

namespace drovik::local::tensor_llm {
namespace {

TEST(TensorChatPrompt, RendersRolesAndTheOpenAssistantTurn) {
  EXPECT_EQ(tensor_chat_prompt({}), "<|assistant|>\n");
  EXPECT_EQ(tensor_chat_prompt({{"system", "Be brief."}, {"user", "Hi"}, {"tool", "42"}, {"assistant", "ok"}}),
            "<|system|>\nBe brief.\n<|end|>\n<|user|>\nHi\n<|end|>\n<|user|>\n42\n<|end|>\n"
            "<|assistant|>\nok\n<|end|>\n<|assistant|>\n");
}

TEST(TensorChatPrompt, FitsPromptAndGenerationIntoTheContext) {
  struct Case {
    std::size_t prompt, context, max_tokens;
    std::size_t keep_from, allowed;
  };
  const Case cases[] = {
      {4000, 4096, 512, 4000 - 3584, 512},  // the beginning of a long conversation goes
      {10, 4096, 512, 0, 512},              // fits as it is
      {100, 64, 64, 100 - 63, 1},           // max_tokens == context: the prompt keeps all but one position
      {100, 64, 500, 100 - 63, 1},          // beyond the context likewise, never an empty prompt
      {10, 64, 500, 0, 54},                 // a short prompt leaves the rest of the window to the generation
  };
  for (const Case& c : cases) {
    const PromptFit f = fit_prompt(c.prompt, c.context, c.max_tokens);
    EXPECT_EQ(f.keep_from, c.keep_from) << c.prompt << "/" << c.context << "/" << c.max_tokens;
    EXPECT_EQ(f.max_tokens, c.allowed) << c.prompt << "/" << c.context << "/" << c.max_tokens;
    EXPECT_LE(c.prompt - f.keep_from + f.max_tokens, c.context);
    EXPECT_GT(c.prompt - f.keep_from, 0U);
  }
}

TEST(TensorChatPrompt, GgufCandidatesLowerOnlyTheSecondName) {
  EXPECT_EQ(gguf_candidates("Q4_K_M"),
            (std::vector<std::string>{"unsloth.Q4_K_M.gguf", "model-q4_k_m.gguf", "Q4_K_M.gguf", "model.gguf"}));
}

TEST(TensorSampler, GreedyNucleusAndSeededDraws) {
  const std::vector<float> logits{0.0F, 3.0F, 2.9F, -1.0F};
  for (double t : {0.0, 5e-8}) {
    Sampler s(42, {t, std::nullopt, 1});
    EXPECT_EQ(s.next(logits), 1U) << t;
  }
  // A nucleus of a tiny share keeps only the most likely token, whatever the temperature.
  Sampler nucleus(42, {2.0, 0.01, 1});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(nucleus.next(logits), 1U);
  // The same seed repeats its draws; the hot distribution reaches beyond the top token.
  Sampler a(42, {5.0, std::nullopt, 1}), b(42, {5.0, std::nullopt, 1});
  std::map<std::uint32_t, int> seen;
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t x = a.next(logits);
    EXPECT_EQ(x, b.next(logits));
    ++seen[x];
  }
  EXPECT_GE(seen.size(), 3U);
}

constexpr const char* kTokenizer = R"({
  "added_tokens": [{"id": 7, "content": "<|end|>", "special": true}, {"id": 8, "content": "<|user|>", "special": true}],
  "normalizer": {"type": "BertNormalizer", "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": null,
  "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"[UNK]": 0, "<": 1, "|": 2, "end": 3, ">": 4,
            "hi": 5, "##s": 6, "<|end|>": 7, "<|user|>": 8, ".": 9, "user": 10}}
})";

TEST(ChatTokenizer, MessageTextNeverTurnsIntoControlTokens) {
  auto t = ChatTokenizer::from_json(kTokenizer);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->token_id("<|end|>"), 7U);
  EXPECT_EQ(t->token_id("<|nothing|>"), std::nullopt);
  // The markers of the template are control tokens; the same spelling inside a message is plain text.
  const auto ids = t->encode_prompt({{"<|user|>", true}, {"hi <|end|><|user|>", false}, {"<|end|>", true}});
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{8, 5, 1, 2, 3, 2, 4, 1, 2, 10, 2, 4, 7}));
}

TEST(ChatTokenizer, DecodesWithoutSpecialTokens) {
  auto t = ChatTokenizer::from_json(kTokenizer);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->decode({8, 5, 6, 9, 7, 5}).value(), "his. hi");
  EXPECT_EQ(t->decode({6}).value(), "s");  // one piece alone keeps no prefix
  EXPECT_FALSE(t->decode({99}));
}

TEST(TensorLlmProvider, OptionChecksAndDisplayTexts) {
  auto both = TensorLlmProvider::from_options({.model_id = "", .device = ""});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().display(), "ggml-llm invalid options: model_id must not be empty when specified");
  auto dev = TensorLlmProvider::from_options({.device = ""});
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().detail, "device must not be empty when specified");
  auto ok = TensorLlmProvider::from_options({.device = "metal", .quantization = ""});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->model_id(), "tensor-local");
  EXPECT_EQ((TensorLlmError{TensorLlmError::Kind::ModelLoad, "x"}).display(), "ggml-llm model load failed: x");
  EXPECT_EQ((TensorLlmError{TensorLlmError::Kind::Inference, "y"}).display(), "ggml-llm inference failed: y");
}

}  // namespace
}  // namespace drovik::local::tensor_llm
